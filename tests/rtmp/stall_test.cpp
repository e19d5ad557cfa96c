// A server that stops reading while a stream is published.
#include <gtest/gtest.h>

#include <future>

#include "fake_server.h"
#include "rtmp/conn.h"

namespace rtmp {
namespace {

using namespace std::chrono_literals;
using rtmptest::FakeServer;
using rtmptest::Msg;

// The writes fail at their deadline, and Close still ends the connection at once.
TEST(ConnStall, AServerThatStopsReadingFailsTheWriteAtItsDeadline) {
  std::promise<void> release;
  std::shared_future<void> resumed = release.get_future().share();
  // The server's one task stops reading once it has accepted the publish.
  FakeServer server([&](FakeServer& s, const Msg& m) {
    FakeServer::Accept(s, m);
    if (m.Name() == "publish") resumed.wait();
  });
  Settings settings;
  settings.Timeout = 5s;
  settings.WriteTimeout = 300ms;
  auto c = Conn::Dial(server.Link(), settings);
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE((*c)->Publish("s"));

  capturing::H264Header h{{0, 0, 0, 4, 0x67, 0x42, 0xC0, 0x1F}, {0, 0, 0, 4, 0x68, 0xCE, 0x3C, 0x80}, {}};
  capturing::H264Picture p;
  p.KeyFrame = true;
  capturing::NalUnit big(1 << 19, 0x88);
  big[0] = 0, big[1] = 0x07, big[2] = 0xFF, big[3] = 0xFC, big[4] = 0x65;  // one 512 KiB IDR slice
  p.Payload = {big};
  p.Size = int(big.size());
  // The socket buffers fill up, then a write blocks until its deadline.
  core::Status err;
  int sent = 0;
  for (; sent < 512 && (err = (*c)->AddFrame(h, p)); sent++) {
  }
  ASSERT_FALSE(err) << "256 MiB went into a server that reads nothing";
  // The blocked write meets its deadline; the reading task's wait meets it too and may shut
  // the connection down first, which fails the write as closed.
  EXPECT_TRUE(err.error().Kind() == core::ErrorKind::Timeout || err.error().Kind() == core::ErrorKind::Closed)
      << err.error().Text();
  release.set_value();
  (void)(*c)->Close();
  EXPECT_FALSE((*c)->AddFrame(h, p));
}

}  // namespace
}  // namespace rtmp
