#pragma once
// Loading the update client module of this program.

#include "base/error.hpp"
#include "update/module/interface.hpp"

namespace quorvel::update::module {

// update-client.so of this program's own installation: in ../lib/Quorvel from
// the folder of the executable the program was started from (a build tree
// has the same layout), never a place named by the environment. Loaded the
// first time it is asked for, on the asking thread, and then kept; a module
// that cannot be loaded, or was built for another interface, fails every
// time with the same error.
Result<const Functions*> client();

// The module if it has been loaded, without loading it; else null.
const Functions* loaded_client();

}  // namespace quorvel::update::module
