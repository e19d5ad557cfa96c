/*
 * Tests the api record helpers: preset lookup by name, the streaming and stopped checks on orders,
 * session validity, rectangle text, the JSON decoder and encoder, and the filter that hides
 * secrets in logged text. Each test either builds records by hand or decodes literal JSON text. It
 * then checks the fields, the returned status and the error text. The decoder writes into an
 * existing record, so several tests decode twice onto one object to see which values survive.
 */
#include "api/records.h"

#include <gtest/gtest.h>

#include "core/nesting.h"

namespace api {
namespace {

TEST(Presets, IdentityAndValues) {
  // Comparing raw pointers checks that two lookups return the very same shared preset object, not
  // two equal copies.
  EXPECT_EQ(GetPreset("720").get(), GetPreset("720").get());
  EXPECT_EQ(GetPreset("720"), Preset720);
  EXPECT_EQ(GetPreset("360"), Preset360);
  // Only "360", "480" and "720" select their own presets here; every other name tried, including
  // "", "HD" and "720p", falls back to PresetAuto.
  struct Case {
    const char* name;
    const std::shared_ptr<StreamingSettings>& want;
  } names[] = {{"480", Preset480}, {"HD", PresetAuto}, {"", PresetAuto}, {"auto", PresetAuto}, {"720p", PresetAuto}};
  for (const auto& c : names) EXPECT_EQ(GetPreset(c.name).get(), c.want.get()) << c.name;

  struct Values {
    const std::shared_ptr<StreamingSettings>& p;
    int w, h, minB, maxB;
  } values[] = {{Preset360, 640, 360, 500, 500},
                {Preset480, 854, 480, 500, 1000},
                {Preset720, 1280, 720, 500, 1500},
                {PresetAuto, 960, 540, 500, 1000}};
  for (const auto& v : values) {
    EXPECT_EQ(v.p->Width, v.w);
    EXPECT_EQ(v.p->Height, v.h);
    EXPECT_EQ(v.p->MinBitrate, v.minB);
    EXPECT_EQ(v.p->MaxBitrate, v.maxB);
    // Frame rate and keyframe interval are the same in all four presets; only size and bitrate
    // bounds differ.
    EXPECT_EQ(v.p->FrameRate, 25);
    EXPECT_EQ(v.p->KeyframeInterval, 10);
  }
}

TEST(Order, StreamingAndStopped) {
  auto order = [](const char* status, const char* url) {
    StramingInfo o;
    o.Status = status;
    o.RTMPURL = url;
    o.StreamName = "token";
    o.SourceID = "0100000000";
    return o;
  };
  // The status is compared without regard to case. publish or request counts as streaming only
  // when an RTMP URL and a stream name are also set, stop counts as stopped, and an empty status
  // counts as neither.
  struct Case {
    StramingInfo o;
    bool streaming, stopped;
  } cases[] = {
      {order("Publish", "rtmp://x/y"), true, false},
      {order("REQUEST", "rtmp://x/y"), true, false},
      {order("publish", ""), false, false},  // the RTMP URL is needed even for WebRTC
      {order("STOP", "rtmp://x/y"), false, true},
      {order("", "rtmp://x/y"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsStreaming(&c.o), c.streaming) << c.o.Status;
    EXPECT_EQ(IsStopped(&c.o), c.stopped) << c.o.Status;
  }
  // Clearing only the stream name is enough to turn a publishing order into one that is not
  // streaming.
  StramingInfo noName = order("publish", "rtmp://x/y");
  noName.StreamName.clear();
  EXPECT_FALSE(IsStreaming(&noName));
  // A null order answers false to both checks instead of failing.
  EXPECT_FALSE(IsStreaming(nullptr));
  EXPECT_FALSE(IsStopped(nullptr));
}

// A session becomes valid only once both the message server URL and the message channel are set;
// the URL alone is not enough, and null is invalid.
TEST(Session, Validity) {
  SessionInfo s;
  EXPECT_FALSE(IsValid(&s));
  s.MessageServerURL = "http://m";
  EXPECT_FALSE(IsValid(&s));
  s.MessageChannel = "c";
  EXPECT_TRUE(IsValid(&s));
  EXPECT_FALSE(IsValid(static_cast<SessionInfo*>(nullptr)));
}

TEST(StrRect, Form) {
  // StrRect writes x:y:width:height rather than two corners: corners (2,6) and (342,197) give
  // width 340 and height 191, and a negative x keeps its sign.
  EXPECT_EQ(StrRect(core::Rect::FromCorners(2, 6, 342, 197)), "2:6:340:191");
  EXPECT_EQ(StrRect(core::Rect::FromCorners(-1920, 0, 0, 1080)), "-1920:0:1920:1080");
}

TEST(Json, DecodingRules) {
  StramingInfo o;
  o.Quality = "keep";  // absent keys leave fields alone
  // Keys match fields whatever their case (sourceid, HEIGHT). Unknown keys are skipped along with
  // their nested values. A settings object is created when the record had none.
  auto err = DecodeJSON(R"({"RTMPURL":"rtmp://a/b","StreamName":"s","sourceid":"0100000000",
                           "showCursor":true,"unknown":{"deep":[1,2]},"eventSessionId":9007199254740993,
                           "settings":{"Width":1280,"HEIGHT":720,"other":1}})",
                        o);
  ASSERT_TRUE(err) << err.error().Text();
  EXPECT_EQ(o.RTMPURL, "rtmp://a/b");
  EXPECT_EQ(o.StreamName, "s");
  EXPECT_EQ(o.SourceID, "0100000000");
  EXPECT_TRUE(o.ShowCursor);
  EXPECT_EQ(o.Quality, "keep");
  // 9007199254740993 is 2^53+1, which a double cannot hold exactly, so getting it back unchanged
  // shows the integer is not rounded through floating point.
  EXPECT_EQ(o.EventSessionID, 9007199254740993LL);  // all 64 bits
  ASSERT_TRUE(o.Settings);
  EXPECT_EQ(o.Settings->Width, 1280);
  EXPECT_EQ(o.Settings->Height, 720);

  // Decoding onto the same record keeps its settings record and writes into it.
  auto* settings = o.Settings.get();
  ASSERT_TRUE(DecodeJSON(R"({"settings":{"frameRate":30}})", o));
  EXPECT_EQ(o.Settings.get(), settings);
  EXPECT_EQ(o.Settings->FrameRate, 30);
  // Width from the first decode is still there, because the second text gave only frameRate.
  EXPECT_EQ(o.Settings->Width, 1280);
  // A null removes it; a null string leaves the string.
  ASSERT_TRUE(DecodeJSON(R"({"settings":null,"status":null})", o));
  EXPECT_FALSE(o.Settings);
}

// Two keys that differ only in case both write the same field in turn, so whichever comes later in
// the text wins, whether or not it spells the field exactly.
TEST(Json, ExactKeyWinsAndLastDuplicateWins) {
  StramingInfo o;
  ASSERT_TRUE(DecodeJSON(R"({"status":"a","Status":"b"})", o));
  EXPECT_EQ(o.Status, "b");  // both name the field; document order decides
  ASSERT_TRUE(DecodeJSON(R"({"Status":"b","status":"a"})", o));
  EXPECT_EQ(o.Status, "a");
}

// A value of the wrong type spoils only its own field: decoding goes on and the later fields still
// fill. The error names the first mismatch by record type, JSON key and target type. Numbers are
// quoted by their text; strings and arrays only by kind. 4294967296 is 2^32, too large for an int
// width.
TEST(Json, WrongTypesFillTheRestAndReportTheFirst) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"showCursor":"yes","status":"publish","streamName":"n"})",
       "json: cannot unmarshal string into field StramingInfo.showCursor of type bool"},
      {R"({"status":"publish","eventSessionId":1.5,"streamName":"n"})",
       "json: cannot unmarshal number 1.5 into field StramingInfo.eventSessionId of type int64"},
      {R"({"status":"publish","settings":{"width":"wide","height":7},"streamName":"n"})",
       "json: cannot unmarshal string into field StreamingSettings.width of type int"},
      {R"({"status":"publish","settings":[1],"streamName":"n"})",
       "json: cannot unmarshal array into field StramingInfo.settings of type StreamingSettings"},
      {R"({"status":"publish","settings":{"width":4294967296},"streamName":"n"})",
       "json: cannot unmarshal number 4294967296 into field StreamingSettings.width of type int"},
  };
  for (const auto& c : cases) {
    StramingInfo o;
    auto err = DecodeJSON(c.text, o);
    ASSERT_FALSE(err) << c.text;
    EXPECT_EQ(err.error().Text(), c.error);
    EXPECT_EQ(o.Status, "publish") << "other fields still fill: " << c.text;
    EXPECT_EQ(o.StreamName, "n") << c.text;
  }
}

// Malformed, truncated or empty text fails before any field is written, so MessageChannel keeps
// the value it had.
TEST(Json, InvalidTextChangesNothing) {
  SessionInfo s;
  s.MessageChannel = "before";
  const char* texts[] = {"<html>Bad Gateway</html>", "{\"messageChannel\":\"x\"", "", "nul"};
  for (const char* t : texts) {
    auto err = DecodeJSON(t, s);
    ASSERT_FALSE(err) << t;
    EXPECT_TRUE(err.error().Text().starts_with("json: ")) << err.error().Text();
    EXPECT_EQ(s.MessageChannel, "before");
  }
  // A JSON value that is not an object is an error too, and null is nothing at all.
  EXPECT_FALSE(DecodeJSON("[1]", s));
  EXPECT_TRUE(DecodeJSON("null", s));
}

// Nesting is refused on the text, before any value is built or copied; brackets inside strings
// do not count.
TEST(Json, NestingIsBounded) {
  // The first value is a string full of brackets, and x holds depth-1 nested arrays; with the
  // outer object that makes exactly depth levels. For depth 3 the text is
  // {"messageChannel":"[[{","x":[[]]}.
  auto nested = [](size_t depth) {
    return "{\"messageChannel\":\"[[{\",\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  struct Case {
    size_t depth;
    bool ok;
  } cases[] = {{core::kMaxJsonDepth, true}, {core::kMaxJsonDepth + 1, false}, {20000, false}};
  for (const auto& c : cases) {
    SessionInfo s;
    auto err = DecodeJSON(nested(c.depth), s);
    EXPECT_EQ(bool(err), c.ok) << c.depth;
    if (c.ok) {
      EXPECT_EQ(s.MessageChannel, "[[{");
    } else {
      EXPECT_EQ(err.error().Text(), "json: nested deeper than 64");
    }
    MessageInfo m;
    // Placing the same text inside a MessageInfo's data adds one level. Here kMaxJsonDepth itself
    // already fails, and only shallower texts pass.
    EXPECT_EQ(bool(DecodeJSON("{\"key\":\"k\",\"data\":" + nested(c.depth) + "}", m)), c.depth < core::kMaxJsonDepth)
        << c.depth;
  }
  // The parser's own errors quote at most a prefix of what it read.
  SessionInfo s;
  auto err = DecodeJSON("\"" + std::string(100000, 'a'), s);
  ASSERT_FALSE(err);
  EXPECT_LT(err.error().Text().size(), 2000u);
}

// The nested message decodes into an order. streamMode and rtcHost fill ConferenceMode and
// MediaServer, whose names differ from their keys.
TEST(Json, SessionWithOrder) {
  SessionInfo s;
  ASSERT_TRUE(DecodeJSON(R"({"uploadUrl":"http://u","messageServerUrl":"http://m","messageChannel":"c",
                            "message":{"status":"request","quality":"720","streamMode":"webrtc","rtcHost":"h"}})",
                         s));
  ASSERT_TRUE(s.Message);
  EXPECT_EQ(s.Message->Quality, "720");
  EXPECT_EQ(s.Message->ConferenceMode, "webrtc");
  EXPECT_EQ(s.Message->MediaServer, "h");
  // Without a settings key no settings record is created for the order.
  EXPECT_FALSE(s.Message->Settings);
  ASSERT_TRUE(DecodeJSON(R"({"message":null})", s));
  EXPECT_FALSE(s.Message);
}

TEST(Json, EncodingOrderAndEscaping) {
  ModuleInfo info;
  info.Version = "5.0.4";
  info.Sources.push_back({{"type", "screen"}, {"name", "A<b>&c"}, {"id", "0100010001"}, {"main", true},
                          {"bounds", "0:0:1920:1080"}, {"number", 1}, {"sprite", "0:0:340:200"}});
  EXPECT_EQ(EncodeJSON(info),
            R"({"version":"5.0.4","sources":[{"bounds":"0:0:1920:1080","id":"0100010001","main":true,)"
            R"("name":"A\u003cb\u003e\u0026c","number":1,"sprite":"0:0:340:200","type":"screen"}]})");
  // An empty source list is written as [] rather than null.
  ModuleInfo empty{"5.0.4", {}};
  EXPECT_EQ(EncodeJSON(empty), R"({"version":"5.0.4","sources":[]})");

  StramingInfo o;
  o.Status = "a&b";
  o.Settings = Preset360;
  // Every other field is written even at its zero value, but the whip fields do not appear while
  // they are empty.
  EXPECT_EQ(EncodeJSON(o),
            R"({"rtmpUrl":"","streamName":"","sourceId":"","showCursor":false,"showCursorArea":false,)"
            R"("status":"a\u0026b","quality":"","trackingMode":false,"settings":{"width":640,"height":360,)"
            R"("minBitrate":500,"maxBitrate":500,"frameRate":25,"keyframeInterval":10},"rtcHost":"",)"
            R"("streamMode":"","eventSessionId":0})");
  // What is written reads back to the same record.
  StramingInfo back;
  ASSERT_TRUE(DecodeJSON(EncodeJSON(o), back));
  EXPECT_EQ(back.Status, "a&b");
  EXPECT_EQ(back.Settings->Width, 640);
}

TEST(Json, WhipOrder) {
  StramingInfo o;
  // WHIPURL fills WhipURL because keys are matched without regard to case.
  ASSERT_TRUE(DecodeJSON(R"({"streamMode":"whip","WHIPURL":"https://w/whip/ep","whipToken":"tok-9",
                             "sourceId":"0100010001","status":"request"})",
                         o));
  EXPECT_EQ(o.WhipURL, "https://w/whip/ep");
  EXPECT_EQ(o.WhipToken, "tok-9");
  // The mode needs neither an RTMP URL nor a stream name, but its endpoint and a source.
  struct {
    const char* name;
    void (*change)(StramingInfo&);
    bool streaming;
  } cases[] = {
      {"complete", [](StramingInfo&) {}, true},
      {"no endpoint", [](StramingInfo& x) { x.WhipURL.clear(); }, false},
      {"no source", [](StramingInfo& x) { x.SourceID.clear(); }, false},
      {"stopped", [](StramingInfo& x) { x.Status = "stop"; }, false},
      {"another mode", [](StramingInfo& x) { x.ConferenceMode = "webrtc"; }, false},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy of the order, so no change carries over into the next case.
    StramingInfo x = o;
    c.change(x);
    EXPECT_EQ(IsStreaming(&x), c.streaming) << c.name;
  }
  // Logged orders never show the token; orders of other modes print as before.
  std::string shown = fmt::format("{}", o);
  EXPECT_EQ(shown.find("tok-9"), std::string::npos) << shown;
  EXPECT_TRUE(shown.ends_with("EventSessionID:0 WhipURL:https://w/whip/ep WhipToken:<hidden>}")) << shown;
  // An order with empty whip fields formats without them and ends at EventSessionID.
  EXPECT_TRUE(fmt::format("{}", StramingInfo{}).ends_with("EventSessionID:0}"));
  StramingInfo back;
  ASSERT_TRUE(DecodeJSON(EncodeJSON(o), back));
  EXPECT_EQ(back.WhipURL, o.WhipURL);
  EXPECT_EQ(back.WhipToken, o.WhipToken);
}

// HideSecrets works on the raw text rather than parsing it. Each whipToken key, in any case and
// with spaces around the colon, gets its string value replaced by <hidden>. This holds even when
// the value contains an escaped quote or has no closing quote. A null value, the word appearing
// inside another string, and text that is not JSON are left unchanged.
TEST(Json, HideSecrets) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"message":{"whipToken":"tok-9","whipUrl":"u"}})", R"({"message":{"whipToken":"<hidden>","whipUrl":"u"}})"},
      {R"({"WHIPTOKEN" : "a\"b","x":1})", R"({"WHIPTOKEN" : "<hidden>","x":1})"},
      {R"({"whipToken":null})", R"({"whipToken":null})"},
      {R"({"whipToken":"a"},{"whipToken":"b"})", R"({"whipToken":"<hidden>"},{"whipToken":"<hidden>"})"},
      {R"({"whipToken":"unterminated)", R"({"whipToken":"<hidden>")"},
      {R"({"note":"whipToken"})", R"({"note":"whipToken"})"},
      {"not json", "not json"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HideSecrets(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace api
