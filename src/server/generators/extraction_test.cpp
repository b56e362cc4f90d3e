// Finding the generated file in tool results: one row per way a generator can answer.
#include "server/generators/extraction.hpp"

#include <gtest/gtest.h>

namespace kestu::server {
namespace {

// "bytes:<decoded text>", "url:<address>" or "failed:<message>".
std::string outcome(std::string_view result_text, GenKind kind, const GenServer& server = {}) {
  auto result = json::parse(result_text);
  EXPECT_TRUE(result) << result_text;
  GeneratedFile file = extract_generated_file(*result, kind, server);
  // The bytes are shown as characters, so a row can state the decoded word instead of a list of
  // numbers.
  if (auto* bytes = std::get_if<GeneratedBytes>(&file)) return "bytes:" + std::string(bytes->bytes.begin(), bytes->bytes.end());
  if (auto* url = std::get_if<GeneratedUrl>(&file)) return "url:" + url->url;
  return "failed:" + std::get<GeneratedFailure>(file).message;
}

// The expected text carries the prefix that outcome adds, so a row checks both which alternative
// came back and what it holds.
struct ExtractionCase {
  const char* result;
  GenKind kind;
  std::string expected;
};

// The rows cover the order of preference as well as the formats: embedded data before addresses,
// item addresses before links in texts, and a fitting file before a plain page. The same result is
// given once for each kind where the kind alone changes the outcome, as with the PNG item that a
// model request must pass over.
TEST(Extraction, EveryWayOfGivingTheFile) {
  // "aGk=" is "hi", "bW9kZWw=" is "model".
  const auto image = GenKind::image;
  const auto model = GenKind::model;
  // Longer than the 300 characters a failure quotes, and free of links, so it ends in the "nothing
  // found" message.
  const std::string long_text(320, 'w');
  // Some rows turn on one detail. An item's own "mimeType":7 hides the resource's "model/x" and
  // counts as no type, so the image is taken. The a.txt address comes first but loses to b.png,
  // which has an image ending, while a.png in the same place wins. In the row with "data:model/x,"
  // inside an https link, both the link and the inner data address are candidates; only the inner
  // one fits a model, and the part after its comma decodes to "model".
  const ExtractionCase cases[] = {
      {R"({"content":[{"type":"text","text":"here"},{"type":"image","data":"aGk=","mimeType":"image/png"}]})", image, "bytes:hi"},
      {R"({"content":[{"type":"text","text":"here"},{"type":"image","data":"aGk=","mimeType":"image/png"}]})", model,
       "failed:the generator's answer had no model in it: here"},
      {R"({"content":[{"type":"image","data":"aGk=","mimeType":"image/webp"}]})", image, "bytes:hi"},
      {R"({"content":[{"type":"resource","resource":{"blob":"bW9kZWw=","mimeType":"model/gltf-binary"}}]})", model, "bytes:model"},
      {R"({"content":[{"type":"resource","resource":{"blob":"bW9kZWw=","mimeType":"application/octet-stream"}}]})", model, "bytes:model"},
      {R"({"content":[{"type":"resource","resource":{"blob":"aGk=","mimeType":"image/png"}},{"type":"resource","resource":{"blob":"bW9kZWw="}}]})", model, "bytes:model"},
      {R"({"content":[{"type":"resource","resource":{"blob":"aGk=","mimeType":"image/png"}}]})", image, "bytes:hi"},
      {R"({"content":[{"type":"resource","resource":{"blob":"aGk="}}]})", image, "bytes:hi"},
      {R"({"content":[{"type":"resource","mimeType":7,"resource":{"blob":"aGk=","mimeType":"model/x"}}]})", image, "bytes:hi"},
      {R"({"content":[{"type":"resource","resource":{"uri":"https://g.example/a.txt"}},{"type":"text","text":"see https://g.example/b.png"}]})", image,
       "url:https://g.example/b.png"},
      {R"({"content":[{"type":"resource","resource":{"uri":"https://g.example/a.png"}},{"type":"text","text":"see https://g.example/b.png"}]})", image,
       "url:https://g.example/a.png"},
      {R"({"content":[{"type":"image","data":"a"}]})", image, "failed:bad base64: "},
      {R"({"isError":true,"content":[{"type":"text","text":"out of"},{"type":"text","text":"credits"}]})", image,
       "failed:the generator said: out of credits"},
      {R"({"isError":true})", image, "failed:the generator said: an error"},
      {R"({"isError":"true","content":[{"type":"image","data":"aGk="}]})", image, "bytes:hi"},
      {R"({"content":[{"type":"text","text":"Done: https://g.example/x/Dragon.PNG?sig=1."}]})", image, "url:https://g.example/x/Dragon.PNG?sig=1"},
      {R"({"content":[{"type":"text","text":"page https://g.example/page then https://g.example/p.webp"}]})", image, "url:https://g.example/p.webp"},
      {R"({"content":[{"type":"text","text":"page https://g.example/page"}]})", image, "url:https://g.example/page"},
      {R"({"content":[{"type":"text","text":"<https://g.example/a.png> (http://g.example/b.png) [x](https://g.example/c.png) \"https://g.example/d.png\""}]})", image,
       "url:https://g.example/a.png"},
      {R"X({"content":[{"type":"text","text":"(https://g.example/page)"}]})X", image, "url:https://g.example/page"},
      {R"({"structuredContent":{"b":"https://g.example/b.png","a":"https://g.example/a.png"}})", image, "url:https://g.example/a.png"},
      {R"({"content":[{"type":"text","text":"data:image/png;base64,aGk="}]})", image, "bytes:hi"},
      {R"({"content":[{"type":"text","text":"data:image/png"}]})", image, "failed:a malformed data address"},
      {R"({"content":[{"type":"text","text":"data:image/png;base64,!!"}]})", image, "failed:bad base64: "},
      {R"({"content":[{"type":"text","text":"https://g.example/data:model/x,bW9kZWw="}]})", model, "bytes:model"},
      {"{}", image, "failed:the generator's answer had no image in it"},
      {"null", image, "failed:the generator's answer had no image in it"},
      {R"({"content":{"type":"image","data":"aGk="}})", image, "failed:the generator's answer had no image in it"},
  };
  for (const ExtractionCase& c : cases) {
    std::string got = outcome(c.result, c.kind);
    // Only the start is compared for these rows, because the rest of the message is the decoder's
    // own wording.
    if (c.expected == "failed:bad base64: ")
      EXPECT_TRUE(got.starts_with(c.expected)) << c.result << " -> " << got;
    else
      EXPECT_EQ(got, c.expected) << c.result;
  }
  // Of the 320 letters exactly 300 are quoted, with no mark to show that the text was cut.
  std::string long_result = R"({"content":[{"type":"text","text":")" + long_text + R"("}]})";
  EXPECT_EQ(outcome(long_result, image), "failed:the generator's answer had no image in it: " + std::string(300, 'w'));
}

// The server's header value is hidden in the generator's words only, whatever it looks like:
// a one-letter value leaves our own words around them whole.
TEST(Extraction, TheHeaderValueIsHiddenInTheGeneratorsWordsOnly) {
  GenServer server{.id = "s1", .name = "Desk", .url = "https://gen.example", .header_name = "X-Api-Key",
                   .header_value = std::string("k")};
  // Each occurrence is replaced by one "…", even inside a word, so "key" becomes "…ey" and the
  // lone "k" becomes "…".
  EXPECT_EQ(outcome(R"({"isError":true,"content":[{"type":"text","text":"bad key k"}]})", GenKind::image, server),
            "failed:the generator said: bad …ey …");
  // The same hiding on the other failure path, where no file was found: "luck, k" becomes "luc…,
  // …".
  EXPECT_EQ(outcome(R"({"content":[{"type":"text","text":"no luck, k"}]})", GenKind::model, server),
            "failed:the generator's answer had no model in it: no luc…, …");
  // A value cut off by the quote's end is hidden before the cut.
  server.header_value = "sk-0123456789";
  // 295 letters and the 13 characters of the value make 308, so a cut at 300 made first would
  // leave "sk-01" readable. Hidden first, the text is 296 characters long and isn't cut at all.
  std::string cut_text = std::string(295, 'w') + "sk-0123456789";
  EXPECT_EQ(outcome(R"({"content":[{"type":"text","text":")" + cut_text + R"("}]})", GenKind::image, server),
            "failed:the generator's answer had no image in it: " + std::string(295, 'w') + "…");
}

TEST(Extraction, OversizedBase64IsRefusedBeforeDecoding) {
  // The limit of 67108864 divided by 3 is 22369621, times 4 plus 8 gives 89478492 characters.
  // Without padding they stand for 67108869 bytes, 5 over the limit, so the test sits just beyond
  // the edge.
  std::string data((max_generated_file_bytes / 3) * 4 + 8, 'A');
  // Built as a value directly, so this large text needn't pass through the parser.
  json::Value result{{"content", json::Value::array({json::Value{{"type", "image"}, {"data", data}}})}};
  GeneratedFile file = extract_generated_file(result, GenKind::image, GenServer{});
  // Stops the test here on another alternative, because the std::get below would throw.
  ASSERT_TRUE(std::holds_alternative<GeneratedFailure>(file));
  // 67108864 / 1024 is 65536. The decoder's message must arrive unchanged, with nothing put in
  // front of it.
  EXPECT_EQ(std::get<GeneratedFailure>(file).message, "too large (the limit is 65536 KB)");
}

TEST(Extraction, CollectsStringsDepthFirstInKeyOrder) {
  // "a" is written last but visited first, giving "w". Inside "b" the array keeps its own order,
  // so "x" precedes the object, whose "c" then gives "z" before "d" gives "y". The number under
  // "n" leaves no entry.
  auto value = json::parse(R"({"b":["x",{"d":"y","c":"z"}],"a":"w","n":1})");
  std::vector<std::string> out;
  collect_json_strings(*value, out);
  EXPECT_EQ(out, (std::vector<std::string>{"w", "x", "z", "y"}));
}

}  // namespace
}  // namespace kestu::server
