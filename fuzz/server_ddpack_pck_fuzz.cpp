// Dungeondraft pack files from outside: the PCK header and file table, every entry read in
// pieces, and the pack's own JSON and tags file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "server/ddpacks/install.hpp"
#include "server/ddpacks/pck.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestu::server;
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      // The reader takes a path: an in-memory file's, so that nothing is left on disk.
      static const int memory = ::memfd_create("kestu-pck-fuzz", 0);
      static const std::filesystem::path file = "/proc/self/fd/" + std::to_string(memory);
      if (memory < 0 || ::ftruncate(memory, 0) != 0 ||
          ::pwrite(memory, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        std::abort();
      auto index = read_pck_index(file);
      if (index)
        for (const PckEntry& entry : index->entries)
          (void)read_pck_entry_chunks(*index, entry, 4096, [](std::string_view) { return true; });
      break;
    }
    case 1:
      (void)read_pack_json(bytes);
      break;
    case 2:
      (void)read_tags(bytes);
      break;
  }
  return 0;
}
