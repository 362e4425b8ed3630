#pragma once
// Taking write rights away from the part of the update client that talks to
// the network and parses what it receives, with Landlock. A fault in a parser
// of network bytes then cannot write anywhere but in the scratch folder.
//
// The restriction is for the rest of the process's life and for every program
// it starts (they inherit it, and no-new-privileges with it: a set-user-ID
// program starts without its privileges). So the step that installs, whose
// privileged child must not inherit it, runs in another process.
//
// Call it while the process is single-threaded (a fresh child after fork()):
// Landlock restricts the calling thread only, and threads made afterwards
// inherit it. A process with more threads is refused.

#include <filesystem>

#include "base/error.hpp"

namespace quorvel::update {

struct WriteRestriction {
  // The Landlock ABI version in force; 0 when the kernel has no Landlock or
  // has it disabled, and the process runs unrestricted.
  int abi = 0;
  bool applied() const { return abi > 0; }
};

// Writing (creating, writing, truncating, removing, renaming, linking, making
// folders, links, sockets, pipes and device nodes) is allowed beneath FOLDER
// only, FOLDER itself included. Reading and executing stay allowed
// everywhere, and the network is untouched.
Result<WriteRestriction> restrict_writes_to(const std::filesystem::path& folder);
// The same for an open descriptor of the folder (O_PATH is enough); the
// descriptor stays the caller's.
Result<WriteRestriction> restrict_writes_to(int folder_fd);
// No write anywhere: for the check, which keeps nothing.
Result<WriteRestriction> forbid_writes();

}  // namespace quorvel::update
