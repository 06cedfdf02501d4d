// The wire contract on its own: broker URLs, topics, call requests and the
// stream block layout (written by the server's writer, read back by the
// test's own reader from the documented layout, and refused when malformed).
#include <gtest/gtest.h>
#include <qelomsr/qelomsr.h>

#include <cmath>
#include <cstring>

#include "block_reader.h"
#include "call_request.h"
#include "contract.h"

namespace {

using namespace qmqtt;

TEST(BrokerUrl, ReadsHostPortTlsAndUser) {
  struct Case {
    const char* text;
    const char* host;
    int port;
    bool tls;
    const char* user;
  };
  const Case cases[] = {
      {"mqtt://broker.lab", "broker.lab", 1883, false, ""},
      {"mqtt://127.0.0.1:18830", "127.0.0.1", 18830, false, ""},
      {"MQTTS://broker.lab", "broker.lab", 8883, true, ""},
      {"mqtts://broker.lab:9000/", "broker.lab", 9000, true, ""},
      {"mqtt://[::1]:1884", "::1", 1884, false, ""},
      {"mqtt://stand1@broker.lab", "broker.lab", 1883, false, "stand1"},
  };
  for (const auto& c : cases) {
    const BrokerUrl url = parseBrokerUrl(c.text);
    EXPECT_EQ(url.host, c.host) << c.text;
    EXPECT_EQ(url.port, c.port) << c.text;
    EXPECT_EQ(url.tls, c.tls) << c.text;
    EXPECT_EQ(url.username, c.user) << c.text;
  }
}

TEST(BrokerUrl, RefusesPasswordsAndMalformedUrls) {
  for (const char* text :
       {"broker.lab", "http://broker.lab", "mqtt://", "mqtt://:1883", "mqtt://host:0",
        "mqtt://host:65536", "mqtt://host:12a", "mqtt://host:", "mqtt://host/path", "mqtt://[::1",
        "mqtt://[::1]x", "mqtt://[zz]:1", "mqtt://ho st", "mqtt://@host"}) {
    EXPECT_THROW(parseBrokerUrl(text), std::invalid_argument) << text;
  }
  try {
    parseBrokerUrl("mqtt://stand1:secret@broker.lab");
    FAIL() << "a password in the URL was taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("password"), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << "the message shows it";
  }
}

TEST(Topics, NameEveryLevelAndParseBack) {
  EXPECT_EQ(statusTopic("stand1"), "qelomsr/stand1/status");
  EXPECT_EQ(deviceTopic("stand1", "USB:1-0-3", kCall), "qelomsr/stand1/devices/USB:1-0-3/call");
  EXPECT_EQ(valueTopic("stand1", "USB:1-0-3", "AI-0/AI-1"),
            "qelomsr/stand1/devices/USB:1-0-3/values/AI-0-AI-1");
  const auto t = parseDeviceTopic("qelomsr/stand1/devices/USB:1-0-3/values/AI-0-AI-1");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->node, "stand1");
  EXPECT_EQ(t->device, "USB:1-0-3");
  EXPECT_EQ(t->leaf, "values");
  EXPECT_EQ(t->rest, "AI-0-AI-1");
  for (const char* other : {"qelomsr/stand1/status", "qelomsr//devices/x/call",
                            "other/stand1/devices/x/call", "qelomsr/stand1/devices/x"})
    EXPECT_FALSE(parseDeviceTopic(other).has_value()) << other;
  for (const std::string& bad :
       std::vector<std::string>{"", "a/b", "a+", "#", "two words", std::string(65, 'n')})
    EXPECT_THROW(checkNodeName(bad), std::invalid_argument) << bad;
  EXPECT_NO_THROW(checkNodeName("stand-1.lab"));
}

TEST(CallRequest, ReadsEachOperationAndSaysWhatChangesTheDevice) {
  using qserve::Operation;
  const auto write = qserve::parseCallRequest(R"({"op":"write","output":"AO-0","volts":-2.5})");
  EXPECT_EQ(write.op, Operation::Write);
  EXPECT_EQ(write.target, "AO-0");
  EXPECT_EQ(write.volts, -2.5);
  EXPECT_TRUE(write.changesDevice());
  const auto port = qserve::parseCallRequest(R"({"op":"port","port":"DP-0"})");
  EXPECT_FALSE(port.changesDevice());
  EXPECT_TRUE(
      qserve::parseCallRequest(R"({"op":"port","port":"DP-0","levels":3})").changesDevice());
  const auto counter = qserve::parseCallRequest(R"({"op":"counter"})");
  EXPECT_EQ(counter.target, "CNT");
  EXPECT_FALSE(counter.changesDevice());
  const auto start = qserve::parseCallRequest(
      R"({"op":"start","channels":["AI-0:1V","DP-0"],"trigger":"sample","triggerConfig":"in-b","frames":7})");
  EXPECT_EQ(start.channels, (std::vector<std::string>{"AI-0:1V", "DP-0"}));
  EXPECT_EQ(start.trigger, qserve::StreamTrigger::Sample);
  EXPECT_EQ(start.rateHz, -1);
  EXPECT_EQ(start.frames, 7);
  EXPECT_FALSE(qserve::parseCallRequest(R"({"op":"read","channels":["AI-0"]})").changesDevice());
}

TEST(CallRequest, RefusesWhatIsNotAWellFormedCall) {
  for (const char* body :
       {"", "null", "[]", "{", R"({"op":1})", R"({"op":"wrte"})", R"({"op":"stop","x":1})",
        R"({"op":"write","output":"AO-0"})", R"({"op":"write","output":"","volts":1})",
        R"({"op":"read","channels":[]})", R"({"op":"read","channels":"AI-0"})",
        R"({"op":"start","channels":["AI-0"]})",
        R"({"op":"start","channels":["AI-0"],"rateHz":0.5})",
        R"({"op":"start","channels":["AI-0"],"rateHz":1,"trigger":"edge"})",
        R"({"op":"start","channels":["AI-0"],"rateHz":1,"frames":-1})",
        R"({"op":"port","port":"DP-0","levels":1.5})", R"({"op":"counter","reset":"yes"})",
        R"({"op":"read","channels":[[[["AI-0"]]]]})"}) {
    try {
      qserve::parseCallRequest(body);
      ADD_FAILURE() << "taken: " << body;
    } catch (const qserve::CallError& e) {
      EXPECT_EQ(e.errorClass(), QELOMSR_ERROR_CLASS_INVALID_ARGUMENT) << body;
      EXPECT_GT(std::strlen(e.what()), 10u) << body;
    }
  }
}

std::vector<BlockChannel> channels() {
  BlockChannel volts{"AI-0/AI-1", SampleType::Volts, 0, -1.0f, 1.0f};
  BlockChannel counter{"CNT", SampleType::Raw, 0, std::nanf(""), std::nanf("")};
  return {volts, counter};
}

uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

TEST(StreamBlock, TheWritersRecordsReadBackByTheDocumentedLayout) {
  BlockWriter writer(channels(), 7, 1000.0, 1796855421178309075LL, 100);
  writer.beginFrames(40, 0.5, 10);
  for (uint32_t f = 0; f < 3; ++f) {
    const uint32_t cells[2] = {bits(0.25f * static_cast<float>(f)), 4000000000u + f};
    writer.addFrame(cells, 0.5 + (10 + f) / 1000.0);
  }
  const auto& bytes = writer.finishFrames();
  EXPECT_EQ(writer.frames(), 0u) << "the next frame must begin a new record";
  const qtest::TestBlock t = qtest::readBlock(std::string(bytes.begin(), bytes.end()));
  ASSERT_EQ(t.kind, 0);
  EXPECT_EQ(t.streamId, 7u);
  EXPECT_EQ(t.sequence, 0u);
  EXPECT_EQ(t.firstFrame, 40u);
  EXPECT_EQ(t.frames, 3u);
  EXPECT_EQ(t.names, (std::vector<std::string>{"AI-0/AI-1", "CNT"}));
  EXPECT_EQ(t.rangeMax[0], 1.0f);
  EXPECT_EQ(t.startUnixNs, 1796855421178309075LL);
  EXPECT_EQ(t.firstTimeS, 0.5 + 10 / 1000.0);
  EXPECT_EQ(t.rows[2][0], 0.5);
  EXPECT_EQ(t.rows[2][1], 4000000002.0);  // 32 bits exact, not rounded to a float
  EXPECT_EQ(t.times[2], 0.5 + 12 / 1000.0);

  // The library's own reader agrees, and gap and end records follow in sequence.
  const BlockView view = parseBlock(bytes.data(), bytes.size());
  EXPECT_EQ(view.time(1), 0.5 + 11 / 1000.0);
  EXPECT_EQ(view.raw(0, 1), 4000000000u);
  const auto& gap = writer.gap(43);
  const BlockView gapView = parseBlock(gap.data(), gap.size());
  EXPECT_EQ(gapView.header.kind, BlockKind::Gap);
  EXPECT_EQ(gapView.header.sequence, 1u);
  EXPECT_EQ(gapView.header.firstFrame, 43u);
  const auto& end = writer.end(43);
  EXPECT_EQ(parseBlock(end.data(), end.size()).header.kind, BlockKind::End);
}

TEST(StreamBlock, FramesOnTriggerEventsCarryTheirOwnTimes) {
  BlockWriter writer(channels(), 1, -1.0, 0, 16);
  writer.beginFrames(0, 0, 0);
  const uint32_t cells[2] = {bits(1.0f), 5};
  writer.addFrame(cells, 0.125);
  writer.addFrame(cells, 3.5);
  const auto& bytes = writer.finishFrames();
  const qtest::TestBlock t = qtest::readBlock(std::string(bytes.begin(), bytes.end()));
  ASSERT_EQ(t.kind, 0);
  EXPECT_EQ(t.times, (std::vector<double>{0.125, 3.5}));
  EXPECT_EQ(t.rows[1][1], 5.0);
}

TEST(StreamBlock, MalformedRecordsAreRefused) {
  BlockWriter writer(channels(), 1, 100.0, 0, 16);
  writer.beginFrames(0, 0, 0);
  const uint32_t cells[2] = {bits(1.0f), 5};
  writer.addFrame(cells, 0);
  const std::vector<uint8_t> good = writer.finishFrames();
  ASSERT_NO_THROW(parseBlock(good.data(), good.size()));
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
  };
  const Case cases[] = {
      {"magic", 0, 'X'},       {"version", 4, 2},        {"kind", 5, 9},
      {"channel count", 6, 3}, {"header length", 8, 81}, {"frame count", 12, 2},
      {"sample type", 80, 7},  {"name length", 82, 200}, {"gap with frames", 5, 1}};
  for (const auto& c : cases) {
    std::vector<uint8_t> bad = good;
    bad[c.at] = c.value;
    EXPECT_THROW(parseBlock(bad.data(), bad.size()), ContractError) << c.what;
  }
  EXPECT_THROW(parseBlock(good.data(), good.size() - 1), ContractError);
  EXPECT_THROW(parseBlock(good.data(), 40), ContractError);
}

}  // namespace
