// The simulated older camera's HTTP side on its own: the page "/main.html" with its values in the
// page's VALUE=\"…\"> form, and the plain picture stream of a body request (stand-ins or the
// clip's JPEG pictures with camera data).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "loopback.h"
#include "simcamera/media.h"
#include "simcamera/older.h"
#include "vorn_testing/temp_dir.h"

namespace vorn::simcamera {
namespace {

using loopback::exchange;

std::string body(const std::string& reply) {
  const size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

// The four values as the page writes them; a default port and identifier; an empty value leaves
// its key out.
TEST(OlderWeb, MainPageCarriesItsValues) {
  OlderOptions o;
  o.remotePort = "7002";
  o.remoteId = "4711";
  o.vsize = "QCIF";
  o.language = "de";
  OlderCamera cam(o);
  ASSERT_TRUE(cam.start());
  const std::string reply = exchange(cam.httpPort(), "GET /main.html HTTP/1.0\r\n\r\n");
  ASSERT_EQ(reply.rfind("HTTP/1.0 200", 0), 0u) << reply;
  EXPECT_NE(reply.find("Content-Type: text/html\r\n"), std::string::npos);
  const std::string page = body(reply);
  EXPECT_NE(reply.find("Content-Length: " + std::to_string(page.size()) + "\r\n"), std::string::npos);
  for (const char* v : {"NAME=\\\"RemotePort\\\" VALUE=\\\"7002\\\">", "NAME=\\\"RemoteID\\\" VALUE=\\\"4711\\\">",
                        "NAME=\\\"VSize\\\" VALUE=\\\"QCIF\\\">", "NAME=\\\"Language\\\" VALUE=\\\"de\\\">"})
    EXPECT_NE(page.find(v), std::string::npos) << v << "\n" << page;
  cam.stop();

  OlderOptions d;
  d.sid = 0x0A0B0C0D;
  d.vsize = "";
  OlderCamera plain(d);
  ASSERT_TRUE(plain.start());
  const std::string second = body(exchange(plain.httpPort(), "GET /main.html HTTP/1.0\r\n\r\n"));
  EXPECT_NE(second.find("VALUE=\\\"" + std::to_string(plain.controlPort()) + "\\\">"), std::string::npos) << second;
  EXPECT_NE(second.find("VALUE=\\\"" + std::to_string(0x0A0B0C0Du) + "\\\">"), std::string::npos) << second;
  EXPECT_EQ(second.find("VSize"), std::string::npos);
  EXPECT_NE(second.find("NAME=\\\"Language\\\" VALUE=\\\"en\\\">"), std::string::npos);
}

// A body request gets a plain stream of whole pictures, each from its start marker to its end
// marker, and then the end of the connection.
TEST(OlderWeb, BodyRequestGetsAPlainPictureStream) {
  OlderCamera cam;
  ASSERT_TRUE(cam.start());
  const std::string reply = exchange(cam.httpPort(), "GET /cgi-bin/video.cgi HTTP/1.0\r\n\r\n");
  ASSERT_EQ(reply.rfind("HTTP/1.0 200", 0), 0u) << reply;
  EXPECT_NE(reply.find("Content-Type: application/octet-stream\r\n"), std::string::npos);
  const std::string stream = body(reply);
  EXPECT_NE(reply.find("Content-Length: " + std::to_string(stream.size()) + "\r\n"), std::string::npos);
  size_t pictures = 0, at = 0;
  while (at < stream.size()) {
    ASSERT_EQ(stream.compare(at, 2, "\xFF\xD8"), 0) << "at " << at;
    const size_t end = stream.find("\xFF\xD9", at + 2);
    ASSERT_NE(end, std::string::npos);
    at = end + 2;
    ++pictures;
  }
  EXPECT_GE(pictures, 2u);
}

// The stream can carry the clip's JPEG pictures with the camera data: they arrive byte for byte.
TEST(OlderWeb, PictureStreamOfTheClip) {
  vorn::testing::TempDir dir;
  const std::vector<MediaUnit> clip = makeMjpegClip(dir.path().string(), 3);
  ASSERT_EQ(clip.size(), 3u);
  OlderOptions o;
  std::string want;
  for (size_t i = 0; i < clip.size(); ++i) {
    JpegCameraData d;
    d.time.second = static_cast<int>(i);
    d.interval = 7;
    o.streamPictures.push_back(jpegWithCameraData(clip[i].bytes, d));
    want.append(o.streamPictures.back().begin(), o.streamPictures.back().end());
  }
  OlderCamera cam(o);
  ASSERT_TRUE(cam.start());
  EXPECT_EQ(body(exchange(cam.httpPort(), "GET /video.cgi HTTP/1.0\r\n\r\n")), want);
}

}  // namespace
}  // namespace vorn::simcamera
