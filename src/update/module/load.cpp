/*
 * Turns the module file into a table of functions: load() builds its path from the start snapshot,
 * opens it and calls its entry. client() keeps the one Result in a static, whose initialisation
 * makes other threads wait, and publishes a success in an atomic that loaded_client() reads
 * without starting a load.
 */
#include "update/module/load.hpp"

#include <dlfcn.h>

#include <atomic>

#include <string>

#include "base/start.hpp"
#include "update/module/build_id.hpp"

namespace quorvel::update::module {
namespace {

Result<const Functions*> load() {
  const auto& executable = base::start_snapshot().executable;
  if (!executable) return fail("the update client cannot be found: " + executable.error().message);
  // The ".." is folded as text, without following symbolic links: from /opt/q/bin, ../lib/Quorvel
  // becomes /opt/q/lib/Quorvel.
  const std::string path = (executable->parent_path() / QUORVEL_UPDATE_MODULE).lexically_normal().string();
  // Never unloaded: what it returns (and the threads libcurl may keep) lives
  // as long as the process.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* why = dlerror();
    return fail("the update client cannot be loaded: " + std::string(why != nullptr ? why : path));
  }
  auto entry = reinterpret_cast<Entry>(dlsym(handle, entry_symbol));
  if (entry == nullptr) return fail("the update client " + path + " has no entry");
  const Functions* functions = entry(build_id, start_state());
  if (functions == nullptr) return fail("the update client " + path + " belongs to another build of the program");
  return functions;
}

}  // namespace

// Stays null after a failed load too, so null does not tell a failure from a load not yet made.
std::atomic<const Functions*> loaded_functions{nullptr};

Result<const Functions*> client() {
  static const Result<const Functions*> loaded = [] {
    auto functions = load();
    if (functions) loaded_functions = *functions;
    return functions;
  }();
  return loaded;
}

const Functions* loaded_client() { return loaded_functions.load(); }

}  // namespace quorvel::update::module
