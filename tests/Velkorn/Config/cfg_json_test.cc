/*
 * Tests the JSON form of the configuration record: EncodeConfig turns a CfgValuesT into file text
 * and DecodeConfig reads such text back. Sample fills every field, including the parsed durations
 * and the process paths, so the tests can show which fields reach the file. Decoding matches each
 * key exactly, then ignoring case, and applies keys in the order of the file. When a vector is
 * passed it collects the dotted paths of unmatched keys. A wrong kind or malformed JSON fails with
 * a non-empty message.
 */
#include "Velkorn/Config/cfg_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvald::config {
namespace {

// DbPath holds <, > and &, so the escapes show in the bytes. The two sections carry both a
// duration text and its parsed value ("2d" with 48h, "30d" with 720h), so the encoding test can
// show that only the text is written.
CfgValuesT Sample() {
  CfgValuesT c;
  c.Port = 7777;
  c.Address = "10.0.0.1";
  c.TryConnect = 3;
  c.DbPath = "/data/<a>&b";
  c.CPU = 4;
  c.ReadCacheSize = 200;
  c.BaseAutoRepair = true;
  c.WebClientApi = {true, 7779, "::1", "2d", std::chrono::hours(48)};
  // LoopDuration is written as "type": 2 in the expected text below.
  c.Looping = {LoopDuration, "30d", std::chrono::hours(720)};
  // configPath, RunPath and AppPath do not appear in the expected text, while HotStart is written
  // last as hot_start.
  c.configPath = "config.db.json";
  c.RunPath = "/srv/bin";
  c.AppPath = "/home/k";
  c.HotStart = true;
  return c;
}

// The file's exact bytes: key order, three-blank indent, escapes, no final line break, and no
// parsed durations or process paths.
TEST(CfgJsonTest, EncodingBytes) {
  EXPECT_EQ(EncodeConfig(Sample()),
            "{\n"
            "   \"port\": 7777,\n"
            "   \"address\": \"10.0.0.1\",\n"
            "   \"tryConnect\": 3,\n"
            "   \"db_path\": \"/data/\\u003ca\\u003e\\u0026b\",\n"
            "   \"cpu\": 4,\n"
            "   \"read_cache_size\": 200,\n"
            "   \"baseAutoRepair\": true,\n"
            "   \"web_client_api\": {\n"
            "      \"enable\": true,\n"
            "      \"port\": 7779,\n"
            "      \"address\": \"::1\",\n"
            "      \"timeout\": \"2d\"\n"
            "   },\n"
            "   \"looping\": {\n"
            "      \"type\": 2,\n"
            "      \"lt\": \"30d\"\n"
            "   },\n"
            "   \"hot_start\": true\n"
            "}");
}

TEST(CfgJsonTest, RoundTripKeepsTextsExactly) {
  CfgValuesT c = Sample();
  // A quote, a backslash, a tab, a control byte and a non-ASCII UTF-8 sequence must each survive
  // escaping and unescaping byte for byte.
  c.Address = "quote\" back\\ tab\t ctl\x01 \xD0\xAF";
  auto back = DecodeConfig(EncodeConfig(c));
  // gtest evaluates the streamed message only when the assertion fails, so error() is read only on
  // a failed decode.
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->DbPath, "/data/<a>&b");
  EXPECT_EQ(back->Address, c.Address);
  EXPECT_EQ(back->WebClientApi.Timeout, "2d");
  EXPECT_EQ(back->Looping.Type, LoopDuration);
  EXPECT_TRUE(back->HotStart);
  // Parsed and process-only fields are not part of the file.
  EXPECT_EQ(back->WebClientApi.DTimeout.count(), 0);
  EXPECT_EQ(back->Looping.LifeTime.count(), 0);
  EXPECT_EQ(back->RunPath, "");
}

TEST(CfgJsonTest, InvalidUtf8IsWrittenAsReplacementCharacter) {
  CfgValuesT c;
  // A lone 0xFF byte is not valid UTF-8.
  c.DbPath = "a\xFF";
  // The encoder writes U+FFFD (bytes EF BF BD) in its place, so the quoted value becomes "a"
  // followed by those three bytes.
  EXPECT_NE(EncodeConfig(c).find("\"a\xEF\xBF\xBD\""), std::string::npos);
}

TEST(CfgJsonTest, KeysMatchExactlyThenIgnoringCaseUnknownIgnored) {
  std::vector<std::string> unknown;
  // "PORT", "Db_Path", "WEB_CLIENT_API", "Timeout" and "TYPE" match only when case is ignored.
  // "prot" and "baseAutoRepiar" are misspellings, and "lt " does not match "lt" because of its
  // trailing space. Those three and "unknown" are the keys that get listed.
  auto c = DecodeConfig(R"({"PORT": 1, "Db_Path": "x", "WEB_CLIENT_API": {"Timeout": "5s",
                            "prot": 2}, "looping": {"TYPE": 2, "lt ": null},
                            "unknown": [1, {"a": "b"}], "cpu": null, "baseAutoRepiar": true})",
                        &unknown);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  // Listed by their paths in the order of the file, a null value and all; the members of an
  // unknown key are not looked at.
  EXPECT_EQ(unknown, (std::vector<std::string>{"web_client_api.prot", "looping.lt ", "unknown",
                                               "baseAutoRepiar"}));
  EXPECT_EQ(c->Port, 1);
  EXPECT_EQ(c->DbPath, "x");
  EXPECT_EQ(c->WebClientApi.Timeout, "5s");
  EXPECT_EQ(c->Looping.Type, 2);
  // A null value for a known key is accepted and leaves the field at zero; unlike "lt ": null, it
  // is not listed as unknown.
  EXPECT_EQ(c->CPU, 0);

  // Keys apply in the order of the file, a later match overwriting an earlier one.
  EXPECT_EQ(DecodeConfig(R"({"PORT": 1, "port": 2})")->Port, 2);
  EXPECT_EQ(DecodeConfig(R"({"port": 2, "Port": 1})")->Port, 1);
}

TEST(CfgJsonTest, EmptyObjectAndNullLeaveEverythingZero) {
  // "null" decodes like an empty object, and whitespace around the value is allowed. The
  // comparison uses CfgValuesT's operator== against a default record.
  for (const char* text : {"{}", "null", " {\n} "}) {
    auto c = DecodeConfig(text);
    ASSERT_TRUE(c.has_value()) << text;
    EXPECT_EQ(*c, CfgValuesT{}) << text;
  }
}

// Integer fields take only whole numbers written without a fraction or exponent and within int64,
// so 1.0, 1e3 and 2^63 fail. A bool field refuses 1, and a section refuses an array. The looping
// type refuses 256 and -1. The top level must be an object or null, as a single value with nothing
// after it.
TEST(CfgJsonTest, WrongKindsAndBadJsonFail) {
  struct Case {
    const char* text;
    const char* message;  // empty: only that it fails
  } cases[] = {
      {R"({"port": "7777"})", R"(json: cannot unmarshal string into field "port" of type int64)"},
      {R"({"port": 1.5})", R"(json: cannot unmarshal number 1.5 into field "port" of type int64)"},
      {R"({"port": 1.0})", ""},
      {R"({"port": 1e3})", ""},
      {R"({"port": 9223372036854775808})", ""},
      {R"({"cpu": true})", R"(json: cannot unmarshal bool into field "cpu" of type int64)"},
      {R"({"db_path": 5})",
       R"(json: cannot unmarshal number 5 into field "db_path" of type string)"},
      {R"({"baseAutoRepair": 1})", ""},
      {R"({"web_client_api": {"timeout": 60}})",
       R"(json: cannot unmarshal number 60 into field "web_client_api.timeout" of type string)"},
      {R"({"web_client_api": []})", ""},
      {R"({"looping": {"type": 256}})", ""},
      {R"({"looping": {"type": -1}})", ""},
      {R"([])", ""},
      {R"("x")", ""},
      {"", ""},
      {"{", ""},
      {R"({"port": 1,})", ""},
      {R"({} {})", ""},
  };
  for (const auto& c : cases) {
    auto got = DecodeConfig(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    // A non-empty message is tested through its first character.
    if (*c.message) {
      EXPECT_EQ(got.error().Message(), c.message) << c.text;
    }
    // Every failure carries some message, even where its wording is left unchecked.
    EXPECT_FALSE(got.error().Message().empty());
  }
}

}  // namespace
}  // namespace korvald::config
