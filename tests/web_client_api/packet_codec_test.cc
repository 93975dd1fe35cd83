/*
 * Checks the packet codec both ways. DecodeInPacket turns a frame of JSON text into a command, an
 * id and a parameter value, or into an error. EncodeOutPacket turns a reply into text, or fails.
 * Decoding is tested for how it matches keys, for frames that are not packets, and for very wide
 * and very deep frames. Encoding is tested for key order, for escaping markup characters and for
 * numbers JSON cannot hold. ToEventPayload is checked to carry the same five fields as a JSON
 * value.
 */
#include "web_client_api/web_api_types/packet_codec.h"

#include <gtest/gtest.h>

#include <cmath>

namespace korvald::web_client_api {
namespace {

// Each case gives a frame and the command, id and dumped parameter the decoder must find. A
// missing key, or a null command, leaves the command or id empty and the parameter null.
TEST(PacketCodecTest, DecodeMatchesKeysExactFirstThenIgnoringCase) {
  struct Case {
    const char* frame;
    const char* cmd;
    const char* id;
    const char* p;
  };
  // The second case spells every key in another case and adds an unknown key "x", which is simply
  // ignored.
  const Case cases[] = {
      {R"({"cmd":"ping","id":"7","p":{"a":1}})", "ping", "7", R"({"a":1})"},
      {R"({"CMD":"ping","Id":"7","P":[1],"x":5})", "ping", "7", "[1]"},
      // An exact key wins over a case-folded one wherever it stands.
      {R"({"cmd":"a","CMD":"b"})", "a", "", "null"},
      {R"({"CMD":"b","cmd":"a"})", "a", "", "null"},
      {R"({"cmd":null,"id":"1"})", "", "1", "null"},
      {R"({})", "", "", "null"},
  };
  for (const Case& c : cases) {
    auto in = DecodeInPacket(c.frame);
    ASSERT_TRUE(in) << c.frame;
    EXPECT_EQ(in->Command, c.cmd) << c.frame;
    EXPECT_EQ(in->Id, c.id) << c.frame;
    EXPECT_EQ(in->Param.dump(), c.p) << c.frame;
  }
}

// Refused here: empty text, text that is not JSON, a top-level array or number, a numeric id, a
// numeric command, and an object cut short.
TEST(PacketCodecTest, DecodeRefusesNonPackets) {
  for (const char* frame : {"", "not json", "[1]", "5", R"({"cmd":"ping","id":7})",
                            R"({"cmd":1,"id":"1"})", R"({"cmd":"ping")"}) {
    EXPECT_FALSE(DecodeInPacket(frame)) << frame;
  }
}

// Each key used to be matched with a lookup of the exact names over the whole frame: a frame of
// 200 000 keys held its worker for minutes. Deep frames are refused like frames that are no JSON.
TEST(PacketCodecTest, DecodeOfWideAndDeepFrames) {
  std::string wide = "{";
  for (int i = 0; i < 200000; ++i) wide += "\"k" + std::to_string(i) + "\":0,";
  // The packet keys come after 200 000 unknown keys, and the command and parameter are spelled in
  // capitals, so they are found only through the case-folded match.
  wide += R"("CMD":"ping","id":"9","P":{"a":1}})";
  auto in = DecodeInPacket(wide);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Command, "ping");
  EXPECT_EQ(in->Id, "9");
  EXPECT_EQ(in->Param.dump(), R"({"a":1})");

  // 200 000 opening brackets nest far past the 128-level bound, so the frame is refused, with that
  // bound named in the error text.
  const std::string deep =
      R"({"cmd":"ping","id":"2","p":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  auto refused = DecodeInPacket(deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "json: nested deeper than 128 levels");
}

TEST(PacketCodecTest, EncodeKeepsKeyOrderAndEscapesMarkup) {
  OutPacketT out;
  out.Command = "getX";
  out.Id = "<1>";
  out.Param = nlohmann::ordered_json::object();
  out.Param["z"] = 1.0;
  out.Param["a"] = {{"t", "a&b"}, {"n", 0.5}, {"big", 1e21}};
  out.Code = 11001;
  out.Description = "#11001 bad packet";
  auto text = EncodeOutPacket(out);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"cmd":"getX","id":"\u003c1\u003e","p":{"a":{"t":"a\u0026b","n":0.5,"big":1e+21},)"
            R"("z":1},"code":11001,"desc":"#11001 bad packet"})");
  OutPacketT empty;
  // A default reply still carries all five keys, with p as null and code as 0.
  EXPECT_EQ(*EncodeOutPacket(empty), R"({"cmd":"","id":"","p":null,"code":0,"desc":""})");
}

TEST(PacketCodecTest, EncodeFailsOnNumbersJsonCannotCarry) {
  // NaN and both infinities each make encoding fail, even when they sit in an array two objects
  // deep inside p.
  for (double bad : {std::nan(""), double{INFINITY}, double{-INFINITY}}) {
    OutPacketT out;
    out.Param = {{"Data", {{"Value", nlohmann::ordered_json::array({1, bad})}}}};
    EXPECT_FALSE(EncodeOutPacket(out));
  }
}

TEST(PacketCodecTest, EventPayloadCarriesThePacket) {
  OutPacketT out{"addUser", "3", {{"b", 1}, {"a", 2}}, 0, ""};
  // The parameter was built with b before a, yet a comes first in the payload.
  EXPECT_EQ(ToEventPayload(out).dump(),
            R"({"cmd":"addUser","id":"3","p":{"a":2,"b":1},"code":0,"desc":""})");
}

}  // namespace
}  // namespace korvald::web_client_api
