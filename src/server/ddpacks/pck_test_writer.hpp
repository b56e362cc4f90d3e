#pragma once
// Writes Godot PCK archives (pack format 1) for the tests: the public layout, header, file
// table and the files' bytes, so the reader and the installer meet real pack files.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace kestu::server::testing {

struct PckFile {
  std::string path;   // res://...
  std::string bytes;
};

inline void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}
inline void put_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The archive's bytes. Paths are padded with zero bytes to a multiple of 4, as Godot writes them.
inline std::string pck_bytes(const std::vector<PckFile>& files, std::uint32_t format = 1) {
  std::string header = "GDPC";
  put_u32(header, format);
  put_u32(header, 3);  // engine 3.5.0
  put_u32(header, 5);
  put_u32(header, 0);
  header.append(64, '\0');
  put_u32(header, static_cast<std::uint32_t>(files.size()));
  std::size_t table_size = 0;
  for (const PckFile& file : files) table_size += 4 + ((file.path.size() + 3) / 4) * 4 + 8 + 8 + 16;
  std::string table;
  std::uint64_t offset = header.size() + table_size;
  for (const PckFile& file : files) {
    std::string padded = file.path;
    padded.resize(((file.path.size() + 3) / 4) * 4, '\0');
    put_u32(table, static_cast<std::uint32_t>(padded.size()));
    table += padded;
    put_u64(table, offset);
    put_u64(table, file.bytes.size());
    table.append(16, '\0');
    offset += file.bytes.size();
  }
  std::string out = header + table;
  for (const PckFile& file : files) out += file.bytes;
  return out;
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Bytes that pass the installer's picture sniff: a PNG signature, a WebP header, a JPEG start.
inline std::string png_bytes(std::string tail = "png") { return std::string("\x89PNG\r\n\x1a\n", 8) + tail; }
inline std::string webp_bytes() { return std::string("RIFF\x10\0\0\0WEBPVP8L", 16); }

}  // namespace kestu::server::testing
