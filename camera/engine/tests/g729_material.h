// Test-only G.729 material: 8 kHz speech with pauses made by espeak-ng and sox (run without a
// shell), bcg729's encoder and decoder as black boxes, and frame slots of the decoder.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace g729test {

using Bytes = std::vector<uint8_t>;
using Pcm = std::vector<int16_t>;

inline std::string tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "g729_test_XXXXXX").string();
  const char* d = ::mkdtemp(tmpl.data());
  return d ? std::string(d) : std::string();
}

inline bool run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// About `sentences` short sentences of speech at 8 kHz with a pause of about 0.6 s between
// them, padded to whole frames; empty when a tool is missing or failed.
inline Pcm speech(const std::string& dir, int sentences = 3, int pitch = 50, int noise = 0) {
  static const char* kText[] = {"The tracker found the target.", "Move the probe to the next point please.",
                                "Measurement complete, seven points stored.", "Check the laser beam alignment."};
  Pcm all;
  for (int s = 0; s < sentences; ++s) {
    const std::string wav = dir + "/s.wav", raw = dir + "/s.raw";
    if (!run({"espeak-ng", "-p", std::to_string(pitch), "-s", "170", "-w", wav, kText[s % 4]})) return {};
    if (!run({"sox", "-D", wav, "-r", "8000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", raw, "pad", "0",
              "0.6"}))
      return {};
    std::ifstream in(raw, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
      all.push_back(int16_t(uint16_t(uint8_t(bytes[i])) | uint16_t(uint8_t(bytes[i + 1])) << 8));
  }
  all.resize((all.size() + 79) / 80 * 80, 0);
  // A steady background (a fixed pseudo-random sequence) so that the pauses carry comfort noise.
  uint32_t state = 729;
  for (auto& v : all) {
    state = state * 1103515245u + 12345u;
    const int n = noise ? int((state >> 16) % uint32_t(2 * noise + 1)) - noise : 0;
    v = int16_t(std::max(-32768, std::min(32767, v + n)));
  }
  return all;
}

// One encoded frame: 10 bytes speech, 2 bytes SID, 0 bytes not transmitted.
using Frames = std::vector<Bytes>;

inline Frames bcgEncode(const Pcm& pcm, bool vad) {
  bcg729EncoderChannelContextStruct* enc = initBcg729EncoderChannel(vad ? 1 : 0);
  Frames frames;
  for (size_t i = 0; i + 80 <= pcm.size(); i += 80) {
    uint8_t out[10] = {};
    uint8_t length = 0;
    bcg729Encoder(enc, &pcm[i], out, &length);
    frames.emplace_back(out, out + length);
  }
  closeBcg729EncoderChannel(enc);
  return frames;
}

// bcg729's decoding of frames; an erased frame is given as an empty frame with erased set.
struct BcgDecoder {
  bcg729DecoderChannelContextStruct* dec = initBcg729DecoderChannel();
  ~BcgDecoder() { closeBcg729DecoderChannel(dec); }
  Pcm frame(const Bytes& f, bool erased) {
    Pcm out(80);
    if (erased || f.empty())
      bcg729Decoder(dec, nullptr, 0, 1, 0, 0, out.data());
    else
      bcg729Decoder(dec, f.data(), uint8_t(f.size()), 0, f.size() == 2 ? 1 : 0, 0, out.data());
    return out;
  }
};

// Segmental SNR (dB) of decoded against reference over frames with reference energy, after the
// best delay in 0..maxDelay samples; frames are clamped to [-10, 60] dB.
inline double segmentalSnr(const Pcm& ref, const Pcm& dec, int delay) {
  double sum = 0;
  int n = 0;
  for (size_t f = 0; f + 80 + size_t(delay) <= dec.size() && f + 80 <= ref.size(); f += 80) {
    double es = 0, en = 0;
    for (size_t i = 0; i < 80; ++i) {
      const double r = ref[f + i], d = dec[f + i + size_t(delay)];
      es += r * r;
      en += (r - d) * (r - d);
    }
    if (es < 80.0 * 100 * 100) continue;  // skip quiet frames
    double snr = 10 * std::log10((es + 1) / (en + 1));
    snr = std::fmax(-10.0, std::fmin(60.0, snr));
    sum += snr;
    ++n;
  }
  return n ? sum / n : 0;
}

}  // namespace g729test
