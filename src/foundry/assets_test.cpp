/*
 * Checks which texts count as file references, what replaces them, and which report list receives
 * each kind of failure. Each test builds a fresh World, a scratch folder with real files plus a
 * conversion run whose sink records its calls, and sends texts through rewrite. Most assertions
 * compare both the rewritten text and the report, because a failed reference leaves the text alone
 * and shows up only there.
 */
#include "foundry/assets.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "foundry/ids.hpp"
#include "foundry/test_support.hpp"

namespace kestu::foundry {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;
using testing::write_file;

// A world inside a Data folder with a few files, a public folder and a FIFO posing as a picture.
struct World {
  ScratchFolder scratch{"assets"};
  // Initialised from scratch, so it has to be declared after it.
  fs::path data = scratch.path / "Data";
  testing::ConversionRun run;

  World() {
    write_file(data / "worlds/w/world.json", "{}");
    for (auto name : {"map.webp", "a.png", "b.jpg", "Goblin.PNG", "shared.png", "my map.webp", "readme.txt",
                      "broken.png", "icon.svg"})
      write_file(data / "worlds/w" / name, std::string("bytes of ") + name);
    fs::create_directories(scratch.path / "public/icons");
    write_file(scratch.path / "public/icons/core.png", "core");
    ::mkfifo((data / "worlds/w/pipe.webp").c_str(), 0600);
    run.manifest.folder = data / "worlds/w";
    run.manifest.data_folder = data;
    run.manifest.public_folder = scratch.path / "public";
  }
  Converter& converter() { return run.converter; }
  // Wraps the text in a JSON string, so the tests go through the same entry point as a field of a
  // document.
  std::string rewrite(std::string text) {
    json::Value value = text;
    rewrite_asset_refs(run.converter, value);
    return value.get<std::string>();
  }
};

TEST(AssetRefs, WhichTextsAreReferences) {
  struct Case { std::string text; std::optional<std::string> path; };
  // The two long names sit on either side of the limit: 1021 + 4 bytes make 1025 and are refused,
  // 1020 + 4 make 1024 and pass. The literal with the replacement character is split in two
  // because the "b" of "byte" would otherwise be read as another hexadecimal digit of the escape.
  const Case cases[] = {
      {"worlds/w/map.webp?v=2", "worlds/w/map.webp"},
      {"worlds/w/map.webp#top", "worlds/w/map.webp"},
      {"tokens/Goblin.PNG", "tokens/Goblin.PNG"},
      {"worlds/w/my%20map.webp", "worlds/w/my map.webp"},
      {"worlds/w/100%.png", "worlds/w/100%.png"},
      {"worlds/w/bad%ffbyte.png", "worlds/w/bad\xEF\xBF\xBD" "byte.png"},
      {"https://example.com/a.png", std::nullopt},
      {"data:image/png;base64,AAAA.png", std::nullopt},
      {"asset:abc.png", std::nullopt},
      {"icons/readme.txt", std::nullopt},
      {"no-extension", std::nullopt},
      {"<img src=\"a.png\">", std::nullopt},
      {"line\nbreak.png", std::nullopt},
      {std::string(1021, 'a') + ".png", std::nullopt},
      {std::string(1020, 'a') + ".png", std::string(1020, 'a') + ".png"},
      {"worlds/w/a%00.png", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(local_file_reference(c.text), c.path) << c.text;
}

TEST(AssetRefs, WholeTextsAreStoredOnceAndReplaced) {
  World world;
  EXPECT_EQ(world.rewrite("worlds/w/map.webp?v=2"), "asset:map.webp");
  EXPECT_EQ(world.rewrite("/worlds/w/Goblin.PNG"), "asset:Goblin.PNG");
  EXPECT_EQ(world.rewrite("worlds/w/my%20map.webp"), "asset:my map.webp");
  EXPECT_EQ(world.rewrite("icons/core.png"), "asset:core.png");
  // None of these passes as a local media reference, so nothing is looked up and the missing list
  // checked below stays free of them.
  for (auto text : {"https://example.com/a.png", "data:image/png,x.png", "asset:x.png", "worlds/w/readme.md"})
    EXPECT_EQ(world.rewrite(text), text);

  // Repeats one path that works and one that fails, to show that both answers come from the cache.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(world.rewrite("worlds/w/shared.png"), "asset:shared.png");
    EXPECT_EQ(world.rewrite("worlds/w/gone.png"), "worlds/w/gone.png");
  }
  const auto& report = world.converter().report;
  // Four files from the single calls and shared.png once make five, in the report as well as in
  // the sink.
  EXPECT_EQ(report.assets, 5u);
  EXPECT_EQ(world.run.sink.calls.size(), 5u);
  EXPECT_EQ(report.missing_files, (std::vector<std::string>{"worlds/w/gone.png"}));
}

TEST(AssetRefs, SrcValuesInHtml) {
  World world;
  // Only the first two values may change. The others are unquoted, under an upper-case attribute
  // name, missing on disk, on the web, or cut off right after the opening quote.
  std::string html =
      R"(<img src="worlds/w/a.png"><img src='worlds/w/b.jpg'><img src=worlds/w/a.png>)"
      R"(<img SRC="worlds/w/a.png"><img src="worlds/w/gone.png"><img src="https://x/a.png"><p src=")";
  std::string expected =
      R"(<img src="/assets/a.png"><img src='/assets/b.jpg'><img src=worlds/w/a.png>)"
      R"(<img SRC="worlds/w/a.png"><img src="worlds/w/gone.png"><img src="https://x/a.png"><p src=")";
  EXPECT_EQ(world.rewrite(html), expected);
  EXPECT_EQ(world.converter().report.missing_files, (std::vector<std::string>{"worlds/w/gone.png"}));
}

TEST(AssetRefs, WhatCannotBeStoredIsReported) {
  World world;
  // Two files of the same absent module must end up under one entry, in the order they were met.
  EXPECT_EQ(world.rewrite("modules/foo/x.png"), "modules/foo/x.png");
  EXPECT_EQ(world.rewrite("modules/foo/y.png"), "modules/foo/y.png");
  EXPECT_EQ(world.rewrite("worlds/w/broken.png"), "worlds/w/broken.png");
  EXPECT_EQ(world.rewrite("worlds/w/pipe.webp"), "worlds/w/pipe.webp");  // a FIFO: no file, no hang
  EXPECT_EQ(world.rewrite("worlds/w/icon.svg"), "asset:icon.png");

  auto& report = world.converter().report;
  EXPECT_EQ(report.not_installed.at("foo"), (std::vector<std::string>{"modules/foo/x.png", "modules/foo/y.png"}));
  // The cause in brackets appears only for a file that was located and then failed. The FIFO has
  // none, because it was never located as a file.
  EXPECT_EQ(report.missing_files,
            (std::vector<std::string>{"worlds/w/broken.png (cannot decode)", "worlds/w/pipe.webp"}));
  // The module, decoding and FIFO failures add no notes; the one note comes from the SVG.
  ASSERT_EQ(report.notes.size(), 1u);
  EXPECT_EQ(report.notes[0].what, "SVG images are stored as PNG renderings");
  EXPECT_EQ(report.notes[0].examples, (std::vector<std::string>{"worlds/w/icon.svg"}));
}

TEST(AssetRefs, UnsupportedFilesAndFilesOverTheStoreLimit) {
  World world;
  // A sparse file one byte over the limit: reported too large, never read.
  const std::uint64_t limit = 1ull << 32;
  fs::path huge = world.data / "worlds/w/huge.mp4";
  { std::ofstream(huge) << ""; }
  // truncate needs an existing file, hence the empty one written before it. It sets the length to
  // 4294967297 bytes without writing them.
  ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(limit + 1)), 0);
  world.run.sink.max_size = limit;
  EXPECT_EQ(world.rewrite("worlds/w/huge.mp4"), "worlds/w/huge.mp4");
  // The sink's store was not called, so the refusal came from the size check alone.
  EXPECT_TRUE(world.run.sink.calls.empty());

  // A wildcard that matched a folder is found but cannot be read.
  fs::create_directories(world.data / "worlds/w/dir.png");
  EXPECT_EQ(world.rewrite("worlds/w/dir*.png"), "worlds/w/dir*.png");

  // In the order of the two rewrites above, each with the message of the check that stopped it.
  std::vector<std::string> expected{"worlds/w/huge.mp4 (file is too large)", "worlds/w/dir*.png (not a regular file)"};
  EXPECT_EQ(world.converter().report.missing_files, expected);
}

TEST(AssetRefs, UnsupportedByTheSink) {
  World world;
  write_file(world.data / "worlds/w/unsupported.webm", "x");
  EXPECT_EQ(world.rewrite("worlds/w/unsupported.webm"), "worlds/w/unsupported.webm");
  // A type the sink does not support has its own list, and must not be counted as missing as well.
  EXPECT_EQ(world.converter().report.unsupported_files, (std::vector<std::string>{"worlds/w/unsupported.webm"}));
  EXPECT_TRUE(world.converter().report.missing_files.empty());
}

}  // namespace
}  // namespace kestu::foundry
