#include "base/process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "base/fd.hpp"

extern char** environ;

namespace quorvel::base {
namespace {

// A posix_spawn object, initialised and destroyed with its scope.
template <class T, int (*init)(T*), int (*destroy)(T*)>
class Scoped {
 public:
  Scoped() { init(&value_); }
  ~Scoped() { destroy(&value_); }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;
  T* get() { return &value_; }

 private:
  T value_;
};
using SpawnActions = Scoped<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttributes = Scoped<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// The result points into TEXTS, which must outlive it and stay unchanged. The null at the end
// marks the end of the array for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The inherited environment with OVERRIDES set on top.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // An entry without '=' counts as a name as a whole, since substr() then takes the full text.
    const auto name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& [key, value] : overrides) overridden = overridden || key == name;
    if (!overridden) entries.emplace_back(entry);
  }
  for (const auto& [key, value] : overrides) entries.push_back(key + "=" + value);
  return entries;
}

}  // namespace

Process::~Process() {
  if (pid_ > 0) (void)wait();
}

Result<int> Process::wait() {
  int status = 0;
  pid_t got;
  do got = ::waitpid(pid_, &status, 0);
  while (got < 0 && errno == EINTR);
  pid_ = -1;
  if (got < 0) return fail(os_error("cannot wait for a child process", errno));
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Result<Process> spawn(const SpawnOptions& options) {
  if (options.argv.empty() && options.program.empty()) return fail(os_error({}, EINVAL));
  std::vector<std::string> argv_text = options.argv;
  if (argv_text.empty()) argv_text.push_back(options.program);
  const std::string& program = options.program.empty() ? argv_text.front() : options.program;
  auto argv = pointers(argv_text);

  std::vector<std::string> env_text;
  if (!options.environment.empty()) env_text = environment_with(options.environment);
  auto envp = options.environment.empty() ? std::vector<char*>{} : pointers(env_text);

  SpawnActions actions;
  for (const auto& action : options.fd_actions) {
    const int err = action.path.empty()
                        ? posix_spawn_file_actions_adddup2(actions.get(), action.source, action.target)
                        : posix_spawn_file_actions_addopen(actions.get(), action.target, action.path.c_str(),
                                                           action.flags, 0);
    if (err != 0) return fail(os_error({}, err));
  }
  if (options.close_other_fds) {
    if (int err = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3); err != 0) return fail(os_error({}, err));
  }
  if (options.working_directory) {
    if (int err = posix_spawn_file_actions_addchdir_np(actions.get(), options.working_directory->c_str()); err != 0)
      return fail(os_error({}, err));
  }

  SpawnAttributes attributes;
  short flags = 0;
  if (options.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (options.new_process_group) {
    posix_spawnattr_setpgroup(attributes.get(), 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  if (options.default_signals) {
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(attributes.get(), &none);
    posix_spawnattr_setsigdefault(attributes.get(), &all);
    flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  }
  posix_spawnattr_setflags(attributes.get(), flags);

  pid_t pid = -1;
  char* const* env = envp.empty() ? environ : envp.data();
  const bool search_path = program.find('/') == std::string::npos;
  const int err = search_path ? posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), env)
                              : posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), env);
  if (err != 0) return fail(os_error({}, err));
  return Process(pid);
}

}  // namespace quorvel::base
