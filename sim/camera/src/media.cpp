// Test media of the simulated camera.
#include "simcamera/media.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

// Makes test pictures and speech by running external programs that write into a directory, then
// reads their output back and cuts it up for streaming. Pictures go from ffmpeg through a file to
// one of the two splitters, which return one unit per picture. Speech goes from espeak-ng and sox
// to 16-bit samples at 8 kHz, and the encoder turns these into frames that start with a type byte,
// the layout the decoder expects. A program that fails leads to an empty result or a fallback.
extern char** environ;

namespace vorn::simcamera {

// A file that cannot be opened gives the same empty result as an empty file.
Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int runProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "simcamera: cannot run %s\n", args[0]);
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  // A child ended by a signal gives -1 like one that never started, so callers need only compare
  // with 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

std::vector<MediaUnit> clip(const std::string& dir, int frames, int width, int height, bool mpeg4) {
  const std::string out = dir + (mpeg4 ? "/clip.m4v" : "/clip.mjpeg");
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "testsrc=size=" + size + ":rate=10", "-frames:v", std::to_string(frames)};
  if (mpeg4)
    argv.insert(argv.end(), {"-c:v", "mpeg4", "-g", "5", "-bf", "0", "-q:v", "4", "-f", "m4v", out});
  else
    argv.insert(argv.end(), {"-c:v", "mjpeg", "-q:v", "4", "-f", "mjpeg", out});
  if (runProgram(argv) != 0) {
    std::fprintf(stderr, "simcamera: ffmpeg could not make %s\n", out.c_str());
    return {};
  }
  const Bytes stream = readFile(out);
  return mpeg4 ? splitMpeg4(stream) : splitJpeg(stream);
}

}  // namespace

std::vector<MediaUnit> makeMjpegClip(const std::string& dir, int frames, int width, int height) {
  return clip(dir, frames, width, height, false);
}

std::vector<MediaUnit> makeMpeg4Clip(const std::string& dir, int frames, int width, int height) {
  return clip(dir, frames, width, height, true);
}

// Cuts behind each end marker FF D9, which cannot occur inside coded picture data; bytes after the
// last marker are dropped.
std::vector<MediaUnit> splitJpeg(const Bytes& s) {
  std::vector<MediaUnit> out;
  size_t start = 0;
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] == 0xFF && s[i + 1] == 0xD9) {
      out.push_back(MediaUnit{kJpeg, 0, Bytes(s.begin() + static_cast<long>(start), s.begin() + static_cast<long>(i + 2))});
      start = i + 2;
      ++i;
    }
  }
  return out;
}

std::vector<MediaUnit> splitMpeg4(const Bytes& s) {
  std::vector<size_t> vops;
  // The bound leaves room for the byte behind the start code, which is read below for the coding
  // type.
  for (size_t i = 0; i + 4 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] == 0xB6) vops.push_back(i);
  std::vector<MediaUnit> out;
  for (size_t k = 0; k < vops.size(); ++k) {
    // The first unit starts at 0 to keep the stream headers ahead of the first picture; headers
    // repeated later end up at the tail of the unit before them.
    const size_t from = k == 0 ? 0 : vops[k];
    const size_t to = k + 1 < vops.size() ? vops[k + 1] : s.size();
    const uint8_t codingType = s[vops[k] + 4] >> 6;  // 0 I, 1 P, 2 B
    out.push_back(MediaUnit{kMpeg4, static_cast<uint8_t>(codingType == 0 ? 0 : 1),
                            Bytes(s.begin() + static_cast<long>(from), s.begin() + static_cast<long>(to))});
  }
  return out;
}

std::vector<int16_t> makeSpeech(const std::string& dir, double seconds) {
  const std::string wav = dir + "/speech.wav", raw = dir + "/speech.raw";
  bool ok = runProgram({"espeak-ng", "-w", wav, "one two three four five six seven eight nine ten"}) == 0;
  if (ok) ok = runProgram({"sox", wav, "-r", "8000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", raw,
                           "trim", "0", std::to_string(seconds)}) == 0;
  if (!ok) {
    std::fprintf(stderr, "simcamera: espeak-ng missing or failing; a tone sweep instead\n");
    ok = runProgram({"sox", "-n", "-r", "8000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", raw,
                     "synth", std::to_string(seconds), "sine", "300-1200", "vol", "0.5"}) == 0;
  }
  if (!ok) return {};
  const Bytes b = readFile(raw);
  std::vector<int16_t> pcm(b.size() / 2);
  // Joins pairs low byte first; an odd last byte is dropped.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(b[2 * i] | (b[2 * i + 1] << 8));
  return pcm;
}

std::vector<Bytes> encodeG729(const std::vector<int16_t>& pcm, bool dtx) {
  std::vector<Bytes> out;
  bcg729EncoderChannelContextStruct* enc = initBcg729EncoderChannel(dtx ? 1 : 0);
  // 80 samples are 10 ms, so 2 s or 16000 samples give 200 frames; a shorter rest is left out.
  for (size_t at = 0; at + 80 <= pcm.size(); at += 80) {
    uint8_t bits[10] = {};
    uint8_t n = 0;
    bcg729Encoder(enc, pcm.data() + at, bits, &n);
    if (!dtx) n = 10;
    // Type 1 carries 10 bytes of speech, type 2 the 2 bytes of a silence description, type 0
    // nothing.
    Bytes f{static_cast<uint8_t>(n == 10 ? 1 : n == 2 ? 2 : 0)};
    f.insert(f.end(), bits, bits + (n == 10 || n == 2 ? n : 0));
    out.push_back(std::move(f));
  }
  closeBcg729EncoderChannel(enc);
  return out;
}

// Whatever is not a speech frame is decoded as an erased one, so each frame yields 80 samples and
// the timing holds.
std::vector<int16_t> decodeG729(const std::vector<Bytes>& frames) {
  std::vector<int16_t> out;
  bcg729DecoderChannelContextStruct* dec = initBcg729DecoderChannel();
  for (const Bytes& f : frames) {
    int16_t pcm[80];
    const bool speech = f.size() == 11 && f[0] == 1;
    bcg729Decoder(dec, speech ? f.data() + 1 : nullptr, speech ? 10 : 0, speech ? 0 : 1, 0, 0, pcm);
    out.insert(out.end(), pcm, pcm + 80);
  }
  closeBcg729DecoderChannel(dec);
  return out;
}

}  // namespace vorn::simcamera
