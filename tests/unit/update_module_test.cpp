// The update client module as the shell loads it: the built update-client.so,
// its one exported entry, and the client answering through it.

#include <dlfcn.h>

#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include <string>

#include "update/module/build_id.hpp"
#include "update/module/interface.hpp"

namespace quorvel::update {
namespace {

constexpr const char* module_file = QUORVEL_BINARY_DIR "/lib/Quorvel/update-client.so";

// The names of the symbols the module defines for others: readelf's dynamic
// symbol table, every entry that is not undefined and not local.
std::string exported_symbols() {
  const std::string command = std::string("readelf --dyn-syms -W ") + module_file +
                              " | awk 'NR > 3 && $7 != \"UND\" && $5 != \"LOCAL\" { print $8 }'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  char buf[256];
  while (pipe && fgets(buf, sizeof buf, pipe.get()) != nullptr) out += buf;
  return out;
}

TEST(UpdateModule, ExportsItsEntryOnlyAndServesOnlyItsOwnBuild) {
  void* handle = dlopen(module_file, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto entry = reinterpret_cast<module::Entry>(dlsym(handle, module::entry_symbol));
  ASSERT_NE(entry, nullptr);
  // The client's own functions stay inside the module.
  EXPECT_EQ(exported_symbols(), std::string(module::entry_symbol) + "\n");

  for (const std::string& other : {std::string("0.0.0"), std::string(module::build_id) + "0", std::string()})
    EXPECT_EQ(entry(other, start_state()), nullptr) << other;

  const module::Functions* client = entry(module::build_id, start_state());
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(entry(module::build_id, start_state()), client);
  auto offer = client->check(UpdateSettings{}, parse_version("0.2.5").value(), "fenwold.quorvel");
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error().message, "Updater does not have any endpoints set.");
}

}  // namespace
}  // namespace quorvel::update
