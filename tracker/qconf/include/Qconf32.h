// Qconf32: tracker configuration records in model slots, the tracker configuration file
// (reader and rewriter with backup), observation conversions through the aim model, the
// slot compensations and the level conversion.
//
// Conventions
// - Functions with a result return 0 for success, -1 for an open or allocation failure or a
//   slot index outside 0..n-1, -2 for a bad key or value, -3 for a degenerate level scale.
// - Everything runs on the caller's thread; the slots are process-wide and unguarded.
// - trackerStru is byte-packed: the aim block starts at offset 90 and the level block at 626,
//   so the pointers in aimPrmReference / levelPrmReference are not 8-byte aligned. Read and
//   write through them with memcpy (536 and 32 bytes, or element by element).
//   aimPrmActive / levelPrmActive point to separate, aligned blocks.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TKR_NAIM 67
#define TKR_NLEVEL 4

#pragma pack(push, 1)
// One model slot's configuration (658 bytes).
typedef struct trackerStru {
  int32_t model;         // 6300 or 7300
  char configfile[86];   // the file that filled the record, at most 85 characters
  double aim[TKR_NAIM];  // aim parameters in Qaim32's order
  double level[TKR_NLEVEL];  // level_scale, level_scale_coeffC, level_scale_tempC, level_resolution
} trackerStru;
#pragma pack(pop)

// Exported data; null until tkr_initialize_library and again after tkr_uninitialize_library.
extern trackerStru* tracker;          // n records
extern double** aimPrmReference;     // element i -> tracker[i].aim (unaligned)
extern double** levelPrmReference;   // element i -> tracker[i].level (unaligned)
extern double** aimPrmActive;        // element i -> working copy of slot i's aim block
extern double** levelPrmActive;      // element i -> working copy of slot i's level block

// Creates n slots (contents undefined until read). 0, or -1 when n < 1 or memory runs out
// (nothing is then allocated). A second call while slots exist changes nothing and returns 0.
int tkr_initialize_library(int n);
// Releases the slots and resets the exported pointers to null.
void tkr_uninitialize_library(void);

// Fills a slot from a configuration file, read line by line (a line is read whole, however
// long). 0; -1 the file does not open (or the path has more than 85 characters); -2 unknown
// key, key without value, or a value that is not exactly one item of the key's type
// ("1.5abc" and "1 2" are refused). An empty path gives the defaults (model 7300, all
// parameters 0, empty configfile).
int tkr_read_config_file(int slot, const char* path);
// Rewrites the value of each names[k] to values[k] in the slot's configuration file, after
// copying the previous file to the backup (last extension character replaced by '0', or a '0'
// appended where that would name the file itself). Lines are split exactly as the reader
// splits them; each line of a named key becomes "key = value ; old value" (what stood before
// the key is kept), a key the file lacks is appended as "key = value" with the file's line
// end, every other byte is kept. Temporaries left by an interrupted rewrite of the same file
// are removed. 0, or -1 (the file is then unchanged): no path, the file does not read, a
// name that is not a key of the table or a value its key cannot hold (a word key, a
// non-integral or out-of-range integer), or a write that fails.
int tkr_modify_config_file(int slot, unsigned n, const char** names, const double* values);

// Converts obs {distance, azimuth, elevation} in place: (3 -> 5) raw to model-corrected,
// (5 or 4 -> 3) back to raw. Returns the step count of the inverse solution when it
// uncorrected, 0 otherwise, -1 for a bad slot. reserved is ignored.
int tkr_convert_obs(int slot, int reserved, unsigned from, unsigned to, double* obs, int mode,
                    int quadcell);
int tkr_convert_obs011(int slot, int reserved, unsigned from, unsigned to, double* obs, int mode,
                       int quadcell);
// Active aim block = reference block compensated for the temperature. 0 or -1.
int tkr_temp_comp(int slot, double temperature);
// Active aim block = reference block compensated for the retrace reading (u, v). 0, or -1
// for a bad slot or a reading that is not finite (the active block is then unchanged).
int tkr_retrace_comp(int slot, double u, double v);
// Level readings L[0..4] to the tilts L[5], L[6] and the unit normal L[7..9]. 0, -1 (bad slot
// or no level calibration), -2 (the pairs disagree), -3 (scale below 1e-14).
int tkr_convert_lobs(int slot, double* L);

#ifdef __cplusplus
}
#endif
