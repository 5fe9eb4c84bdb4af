// Test material for the MPEG-4 decoder and the H.263 re-packer: streams made at test time by
// ffmpeg, split into pictures, and the oracle decode of libavcodec (test-only). Header-only.
#pragma once
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "jpeg_material.h"
#include "vorn/engine/mpeg4_decoder.h"

namespace mp4test {

using Bytes = std::vector<uint8_t>;

struct Picture {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> plane[3];  // Y (width x height), Cb, Cr (half each way)
};

// ffmpeg's encode of a moving test pattern; extra options before the output.
inline Bytes ffmpegStream(const std::string& dir, const std::string& name, const std::string& size, int frames,
                          const std::vector<std::string>& options, const std::string& format, int rate = 25) {
  const std::string out = dir + "/" + name;
  std::vector<std::string> argv = {"ffmpeg",
                                   "-nostdin",
                                   "-y",
                                   "-loglevel",
                                   "error",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc2=size=" + size + ":rate=" + std::to_string(rate),
                                   "-frames:v",
                                   std::to_string(frames)};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"-f", format, out});
  if (jpegtest::run(argv) != 0) return {};
  return jpegtest::readFile(out);
}

inline std::vector<size_t> startCodes(const Bytes& b) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 3 < b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) at.push_back(i);
  return at;
}

// One chunk per VOP, each with the headers in front of it.
inline std::vector<Bytes> splitM4v(const Bytes& b) {
  std::vector<Bytes> chunks;
  size_t begin = 0;
  bool haveVop = false;
  for (size_t at : startCodes(b)) {
    if (haveVop) {
      chunks.emplace_back(b.begin() + static_cast<ptrdiff_t>(begin), b.begin() + static_cast<ptrdiff_t>(at));
      begin = at;
      haveVop = false;
    }
    if (b[at + 3] == 0xB6) haveVop = true;
  }
  if (haveVop) chunks.emplace_back(b.begin() + static_cast<ptrdiff_t>(begin), b.end());
  return chunks;
}

// One chunk per picture start code (22 bits 0x20, byte-aligned in ffmpeg's output).
inline std::vector<Bytes> splitH263(const Bytes& b) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 2 < b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && (b[i + 2] & 0xFC) == 0x80) at.push_back(i);
  std::vector<Bytes> chunks;
  for (size_t k = 0; k < at.size(); ++k)
    chunks.emplace_back(b.begin() + static_cast<ptrdiff_t>(at[k]),
                        k + 1 < at.size() ? b.begin() + static_cast<ptrdiff_t>(at[k + 1]) : b.end());
  return chunks;
}

// libavcodec's decode of the chunks, one picture per chunk (nullopt-like empty picture on error).
struct AvResult {
  std::vector<Picture> pictures;
  int errors = 0;
};
inline AvResult avDecode(AVCodecID id, const std::vector<Bytes>& chunks) {
  AvResult result;
  const AVCodec* codec = avcodec_find_decoder(id);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  ctx->flags |= AV_CODEC_FLAG_BITEXACT;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    result.errors = 1;
    return result;
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&]() {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      if (frame->decode_error_flags) ++result.errors;
      Picture p;
      p.width = static_cast<uint32_t>(frame->width);
      p.height = static_cast<uint32_t>(frame->height);
      for (int c = 0; c < 3; ++c) {
        const uint32_t w = c ? (p.width + 1) / 2 : p.width, h = c ? (p.height + 1) / 2 : p.height;
        p.plane[c].resize(size_t{w} * h);
        for (uint32_t y = 0; y < h; ++y)
          std::memcpy(&p.plane[c][size_t{y} * w], frame->data[c] + static_cast<ptrdiff_t>(y) * frame->linesize[c], w);
      }
      result.pictures.push_back(std::move(p));
    }
  };
  for (const Bytes& c : chunks) {
    av_new_packet(pkt, static_cast<int>(c.size()));
    std::memcpy(pkt->data, c.data(), c.size());
    if (avcodec_send_packet(ctx, pkt) < 0) ++result.errors;
    av_packet_unref(pkt);
    drain();
  }
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return result;
}

// The decoder under test with planar output.
class Decoder {
 public:
  explicit Decoder(uint32_t maxWidth = 704, uint32_t maxHeight = 576, uint32_t format = VIDEO_PIXEL_YUV420)
      : maxWidth_(maxWidth), maxHeight_(maxHeight) {
    VideoDecoderDesc d{};
    d.version = 0x301;
    d.maxWidth = maxWidth;
    d.maxHeight = maxHeight;
    d.outputStride = maxWidth;
    d.outputRows = maxHeight;
    d.userDataCapacity = sizeof(user);
    d.readerRingSize = 1u << 20;
    d.readerRetries = 1;
    d.pixelFormat = format;
    d.readerKind = BITSTREAM_LINEAR;
    d.userData = user;
    out_.resize(size_t{maxWidth} * maxHeight * 4);
    d.output[0] = out_.data();
    d.output[1] = out_.data() + size_t{maxWidth} * maxHeight;
    d.output[2] = d.output[1] + size_t{maxWidth / 2} * (maxHeight / 2);
    opened = Mpeg4Dec_Open(&dec, &d) == 0;
  }
  ~Decoder() {
    if (dec) Mpeg4Dec_Close(&dec);
  }
  int32_t control(uint32_t code, uintptr_t a = 0, uintptr_t b = 0) {
    VideoDecoderControl c{code, {a, b, 0}};
    return Mpeg4Dec_Control(dec, &c);
  }
  // Decodes one chunk; rc and info kept.
  int32_t decode(const Bytes& chunk) {
    control(VIDEO_CONTROL_SET_INPUT, reinterpret_cast<uintptr_t>(chunk.data()), chunk.size());
    return rc = Mpeg4Dec_DecodeFrame(dec, &info);
  }
  // The planar output as a picture of the last reported size.
  Picture picture() const {
    Picture p;
    p.width = info.width;
    p.height = info.height;
    for (int c = 0; c < 3; ++c) {
      const uint32_t w = c ? (p.width + 1) / 2 : p.width, h = c ? (p.height + 1) / 2 : p.height;
      const uint32_t stride = c ? maxWidth_ / 2 : maxWidth_;
      const uint8_t* base =
          out_.data() +
          (c == 0 ? 0 : size_t{maxWidth_} * maxHeight_ + (c == 2 ? size_t{maxWidth_ / 2} * (maxHeight_ / 2) : 0));
      p.plane[c].resize(size_t{w} * h);
      for (uint32_t y = 0; y < h; ++y) std::memcpy(&p.plane[c][size_t{y} * w], base + size_t{y} * stride, w);
    }
    return p;
  }
  const std::vector<uint8_t>& raw() const { return out_; }

  Mpeg4Decoder* dec = nullptr;
  bool opened = false;
  VideoFrameInfo info{};
  int32_t rc = 0;
  uint8_t user[256] = {};

 private:
  uint32_t maxWidth_, maxHeight_;
  std::vector<uint8_t> out_;
};

// Bits appended most significant first (test-side writer of headers).
struct BitSink {
  std::vector<uint8_t> bytes;
  uint32_t count = 0;
  void put(uint32_t n, uint32_t v) {
    for (uint32_t i = n; i-- > 0;) {
      if (count % 8 == 0) bytes.push_back(0);
      if ((v >> i) & 1) bytes.back() |= static_cast<uint8_t>(0x80 >> (count % 8));
      ++count;
    }
  }
  // next_start_code(): a zero bit, then ones to the byte boundary.
  void stuff() {
    put(1, 0);
    while (count % 8) put(1, 1);
  }
  void append(const std::vector<uint8_t>& b) {
    stuff();
    bytes.insert(bytes.end(), b.begin(), b.end());
    count = static_cast<uint32_t>(bytes.size() * 8);
  }
};

// Sequence headers written by the test: visual object sequence (unless profile is 0), visual
// object, video object and VOL, with the variants the decoder must accept or refuse.
struct VolSpec {
  uint32_t profile = 3;     // 0: no visual object sequence header
  bool videoObject = true;  // the 0x100 start code before the VOL
  uint32_t verid = 0;       // 0: no object layer identifier (version 1)
  uint32_t aspect = 1;
  bool controlParameters = true;
  uint32_t chroma = 1;
  bool vbv = false;
  uint32_t resolution = 25;
  bool fixedRate = false;
  uint32_t width = 176, height = 144;
  bool interlaced = false, obmcDisable = true, quarterSample = false;
  bool resync = true, partitioned = false, rvlc = false;  // as ffmpeg writes
  bool brokenMarker = false;
  bool scalable = false;
};
inline Bytes writeHeaders(const VolSpec& v) {
  BitSink o;
  if (v.profile) {
    o.put(32, 0x1B0);
    o.put(8, v.profile);
    o.put(32, 0x1B5);
    o.put(1, 0);
    o.put(4, 1);  // video
    o.put(1, 1);  // video signal type
    o.put(3, 5);
    o.put(1, 0);
    o.put(1, 1);
    o.put(24, 0x010101);
    o.stuff();
  }
  if (v.videoObject) o.put(32, 0x100);
  o.put(32, 0x120);
  o.put(1, 0);
  o.put(8, 1);
  const uint32_t verid = v.verid ? v.verid : 1;
  o.put(1, v.verid ? 1 : 0);
  if (v.verid) {
    o.put(4, v.verid);
    o.put(3, 1);
  }
  o.put(4, v.aspect);
  if (v.aspect == 15) o.put(16, 0x0C0B);
  o.put(1, v.controlParameters);
  if (v.controlParameters) {
    o.put(2, v.chroma);
    o.put(1, 1);
    o.put(1, v.vbv);
    if (v.vbv) {
      const uint32_t fields[] = {15, 15, 15, 3, 11, 15};
      const bool markers[] = {true, true, true, false, true, true};
      for (int i = 0; i < 6; ++i) {
        o.put(fields[i], 0x1234 & ((1u << fields[i]) - 1));
        if (markers[i]) o.put(1, 1);
      }
    }
  }
  o.put(2, 0);
  o.put(1, 1);
  o.put(16, v.resolution);
  o.put(1, v.brokenMarker ? 0 : 1);
  uint32_t bits = 0;
  for (uint32_t n = v.resolution - 1; n; n >>= 1) ++bits;
  o.put(1, v.fixedRate);
  if (v.fixedRate) o.put(bits, 1);
  o.put(1, 1);
  o.put(13, v.width);
  o.put(1, 1);
  o.put(13, v.height);
  o.put(1, 1);
  o.put(1, v.interlaced);
  o.put(1, v.obmcDisable);
  o.put(verid == 1 ? 1 : 2, 0);  // sprite
  o.put(1, 0);                   // not 8 bit
  o.put(1, 0);                   // H.263 quantisation
  if (verid != 1) o.put(1, v.quarterSample);
  o.put(1, 1);  // complexity estimation disabled
  o.put(1, v.resync ? 0 : 1);
  o.put(1, v.partitioned);
  if (v.partitioned) o.put(1, v.rvlc);
  if (verid != 1) {
    o.put(1, 0);
    o.put(1, 0);
  }
  o.put(1, v.scalable);
  o.stuff();
  return o.bytes;
}

// The bytes of a chunk from its first GOV or VOP start code on.
inline Bytes fromGovOrVop(const Bytes& chunk) {
  for (size_t at : startCodes(chunk))
    if (chunk[at + 3] == 0xB3 || chunk[at + 3] == 0xB6)
      return Bytes(chunk.begin() + static_cast<ptrdiff_t>(at), chunk.end());
  return {};
}

inline Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += double(int(a[i]) - int(b[i])) * double(int(a[i]) - int(b[i]));
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

inline int maxDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return 256;
  int m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(int(a[i]) - int(b[i])));
  return m;
}

}  // namespace mp4test
