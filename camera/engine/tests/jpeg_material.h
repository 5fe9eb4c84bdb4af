// Test pictures for the JPEG decoder, made at test time with cjpeg and ffmpeg, and the oracle
// decodes of libjpeg and libturbojpeg (with VORN_JPEG_ORACLE). Header-only; used by the JPEG tests
// and the benchmark.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "vorn/engine/bitstream_desc.h"
#include "vorn/engine/jpeg_decoder.h"

#if VORN_JPEG_ORACLE
#include <csetjmp>
// clang-format off
#include <jpeglib.h>
#include <turbojpeg.h>
// clang-format on
#endif

extern char** environ;

namespace jpegtest {

using Bytes = std::vector<uint8_t>;

inline Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The program's path on PATH, or "".
inline std::string findTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

// Why a tool is missing, for the failure message.
inline std::string missingTool(const std::string& name) {
  return name + " not found on PATH: install libjpeg-turbo-progs and ffmpeg (scripts/setup.sh)";
}

// Runs argv[0] (found on PATH) without a shell, standard output and error to /dev/null unless
// stdoutPath is given; the exit status, or -1 when it could not run.
inline int run(std::vector<std::string> argv, const std::string& stdoutPath = "") {
  const std::string exe = findTool(argv[0]);
  if (exe.empty()) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.empty() ? "/dev/null" : stdoutPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A deterministic colour picture with gradients, hard edges and noise, as a binary PPM.
inline std::string writePpm(const std::string& dir, const std::string& name, uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-12, 12);
  std::string data = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  const int phase = int(seed % 97);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const bool box = ((x + phase) / 23 + (y + phase) / 17) % 3 == 0;
      int r = int(255 * x / (w ? w : 1)), g = int(255 * y / (h ? h : 1)), b = int((x * 7 + y * 3 + phase * 5) % 256);
      if (box) std::swap(r, b);
      if (((x + y + phase) / 9) % 5 == 0) g = 255 - g;
      const int n = noise(rng);
      data += char(std::clamp(r + n, 0, 255));
      data += char(std::clamp(g - n, 0, 255));
      data += char(std::clamp(b + n / 2, 0, 255));
    }
  }
  const std::string path = dir + "/" + name + ".ppm";
  std::ofstream(path, std::ios::binary) << data;
  return path;
}

// cjpeg with the options on the PPM; empty when it failed.
inline Bytes cjpeg(const std::string& dir, const std::string& ppm, const std::vector<std::string>& options,
                   const std::string& name) {
  const std::string out = dir + "/" + name + ".jpg";
  std::vector<std::string> argv{"cjpeg"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"-outfile", out, ppm});
  if (run(argv) != 0) return {};
  return readFile(out);
}

// ffmpeg's mjpeg encoder on the PPM in a full-range pixel format (yuvj420p, yuvj422p, yuvj444p).
inline Bytes ffmpegJpeg(const std::string& dir, const std::string& ppm, const std::string& pixelFormat, int q,
                        const std::string& name) {
  const std::string out = dir + "/" + name + ".jpg";
  if (run({"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", ppm, "-c:v", "mjpeg", "-pix_fmt", pixelFormat, "-q:v",
           std::to_string(q), "-frames:v", "1", out}) != 0)
    return {};
  return readFile(out);
}

// Offsets of the restart markers of the first scan.
inline std::vector<size_t> restartMarkers(const Bytes& b) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] >= 0xD0 && b[i + 1] <= 0xD7) at.push_back(i);
  return at;
}

// The picture with bytes [from, to) removed.
inline Bytes cut(const Bytes& b, size_t from, size_t to) {
  Bytes out(b.begin(), b.begin() + std::ptrdiff_t(from));
  out.insert(out.end(), b.begin() + std::ptrdiff_t(to), b.end());
  return out;
}

// Offset of the first segment with this marker, or npos.
inline size_t findSegment(const Bytes& b, uint8_t marker) {
  size_t i = 2;
  while (i + 4 <= b.size() && b[i] == 0xFF) {
    if (b[i + 1] == marker) return i;
    if (b[i + 1] == 0xDA) break;
    i += 2 + ((size_t(b[i + 2]) << 8) | b[i + 3]);
  }
  return std::string::npos;
}

// A binary PPM or PGM read back (3 or 1 bytes a pixel).
struct Image {
  uint32_t width = 0, height = 0, channels = 0;
  Bytes pixels;
};

inline Image readPnm(const std::string& path) {
  Image im;
  const Bytes b = readFile(path);
  size_t i = 0;
  auto token = [&]() {
    while (i < b.size() && (isspace(b[i]) || b[i] == '#')) {
      if (b[i] == '#') while (i < b.size() && b[i] != '\n') ++i;
      else ++i;
    }
    std::string t;
    while (i < b.size() && !isspace(b[i])) t += char(b[i++]);
    return t;
  };
  const std::string magic = token();
  im.channels = magic == "P6" ? 3 : (magic == "P5" ? 1 : 0);
  im.width = uint32_t(std::stoul(token()));
  im.height = uint32_t(std::stoul(token()));
  token();
  ++i;
  im.pixels.assign(b.begin() + std::ptrdiff_t(i), b.end());
  return im;
}

// djpeg -dct int -nosmooth, as RGB (or grey).
inline Image djpeg(const std::string& dir, const Bytes& jpeg, const std::string& name) {
  const std::string in = dir + "/" + name + ".in.jpg", out = dir + "/" + name + ".pnm";
  writeFile(in, jpeg);
  if (run({"djpeg", "-dct", "int", "-nosmooth", "-pnm", "-outfile", out, in}) != 0) return {};
  return readPnm(out);
}

// The decoder as the player opens it (own memory, bit reader kind 1), with maxima of choice.
struct Decoder {
  JpegDecoder* d = nullptr;
  VideoDecoderDesc desc{};
  explicit Decoder(uint32_t maxWidth = 704, uint32_t maxHeight = 576, uint32_t format = VIDEO_PIXEL_NONE,
                   void* memory = nullptr) {
    desc.version = 0x1000201;
    desc.maxWidth = maxWidth;
    desc.maxHeight = maxHeight;
    desc.outputStride = maxWidth;
    desc.outputRows = maxHeight;
    desc.readerRingSize = 1u << 20;
    desc.readerRetries = 1;
    desc.readerKind = BITSTREAM_LINEAR_STUFFED;
    desc.pixelFormat = format;
    desc.memory = memory;
    opened = JpegDec_Open(&d, &desc);
  }
  ~Decoder() {
    if (d) JpegDec_Close(&d);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  int32_t control(uint32_t code, uintptr_t a = 0, uintptr_t b = 0, uintptr_t c = 0) {
    VideoDecoderControl k{code, {a, b, c}};
    return JpegDec_Control(d, &k);
  }
  void output(void* p0, void* p1 = nullptr, void* p2 = nullptr) {
    control(VIDEO_CONTROL_SET_OUTPUT, uintptr_t(p0), uintptr_t(p1), uintptr_t(p2));
  }
  int32_t decode(const Bytes& jpeg, VideoFrameInfo* info = nullptr) {
    VideoFrameInfo local{};
    control(VIDEO_CONTROL_SET_INPUT, uintptr_t(jpeg.data()), jpeg.size());
    return JpegDec_DecodeFrame(d, info ? info : &local);
  }
  int32_t opened = -1;
};

#if VORN_JPEG_ORACLE
// Quantised coefficients per component, natural order, 64 per block, blocks row by row.
struct Coefficients {
  uint32_t blocksAcross = 0, blocksDown = 0;
  std::vector<int16_t> values;
};

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

inline void jpegErrorExit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }

inline std::vector<Coefficients> readCoefficients(const Bytes& jpeg) {
  std::vector<Coefficients> out;
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegErrorExit;
  err.mgr.output_message = [](j_common_ptr) {};
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return {};
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&cinfo, TRUE);
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&cinfo);
  for (int c = 0; c < cinfo.num_components; ++c) {
    const jpeg_component_info& ci = cinfo.comp_info[c];
    Coefficients k;
    k.blocksAcross = ci.width_in_blocks;
    k.blocksDown = ci.height_in_blocks;
    for (JDIMENSION row = 0; row < ci.height_in_blocks; ++row) {
      JBLOCKARRAY rows = cinfo.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&cinfo), arrays[c], row, 1, FALSE);
      for (JDIMENSION col = 0; col < ci.width_in_blocks; ++col)
        for (int i = 0; i < 64; ++i) k.values.push_back(rows[0][col][i]);
    }
    out.push_back(std::move(k));
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

// The component planes of libturbojpeg's accurate decode, without upsampling.
struct Plane {
  uint32_t width = 0, height = 0;
  Bytes samples;
};

inline std::vector<Plane> turboPlanes(const Bytes& jpeg) {
  tjhandle tj = tjInitDecompress();
  int w, h, subsamp, colorspace;
  std::vector<Plane> planes;
  if (tjDecompressHeader3(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &w, &h, &subsamp, &colorspace) == 0) {
    const int count = subsamp == TJSAMP_GRAY ? 1 : 3;
    unsigned char* dst[3] = {};
    int strides[3] = {};
    planes.resize(count);
    for (int c = 0; c < count; ++c) {
      planes[c].width = uint32_t(tjPlaneWidth(c, w, subsamp));
      planes[c].height = uint32_t(tjPlaneHeight(c, h, subsamp));
      planes[c].samples.resize(size_t(planes[c].width) * planes[c].height);
      dst[c] = planes[c].samples.data();
      strides[c] = int(planes[c].width);
    }
    if (tjDecompressToYUVPlanes(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()), dst, w, strides, h,
                                TJFLAG_ACCURATEDCT) != 0)
      planes.clear();
  }
  tjDestroy(tj);
  return planes;
}
#endif

}  // namespace jpegtest
