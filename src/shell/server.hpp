#pragma once
// Launching the desktop-runtime server: its port, its token, its command and
// the record through which the shell kills it at exit.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "shell/runtime_layout.hpp"

namespace quorvel::shell {

// The running server: its process id, which is also its process group and
// its session (the server leads a session of its own, so its children go
// down with it and no terminal's job control stops it).
struct ServerProcess {
  pid_t pid = 0;
};

// The shell's one record in the application's managed state.
struct Sidecar {
  Sidecar(ServerProcess process, base::UniqueFd stdin_pipe) : child(process), stdin(std::move(stdin_pipe)) {}

  std::mutex child_lock;
  std::optional<ServerProcess> child;
  std::mutex stdin_lock;
  std::optional<base::UniqueFd> stdin;
};

struct ServerCommand {
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path working_dir;
  // Set on top of the inherited environment, in this order.
  std::vector<std::pair<std::string, std::string>> env;
};

struct LaunchedServer {
  ServerProcess process;
  base::UniqueFd stdin_write;
};

// The server as the shell starts it: on a loopback port that was free, with
// the token of this launch.
struct StartedServer {
  std::uint16_t port;
  std::string token;
  LaunchedServer server;
};

// Starts the server of the application named PRODUCT_NAME and IDENTIFIER:
// its runtime layout, a free port, a new token, its data folder. A failure
// writes one line and ends the process.
StartedServer start_server(std::string_view product_name, std::string_view identifier);

// Of a process that has not ended (a zombie has ended: it holds nothing and
// runs nothing), its parent and its process group, from PROCESS/stat (a
// /proc folder); nullopt for one that has ended or cannot be read.
struct ProcessStat {
  pid_t ppid;
  pid_t pgrp;
};
std::optional<ProcessStat> process_stat(const std::filesystem::path& process);

// A port on 127.0.0.1 that was free a moment ago. Aborts when none can be had.
std::uint16_t free_port();

// Sleeps between two readiness attempts; false ends the wait early.
using ReadyPause = std::function<bool(std::chrono::milliseconds)>;

// True once a TCP connection to 127.0.0.1:PORT succeeds within LIMIT; the
// first attempt at once, then one every 200 ms, with PAUSE between them
// (a plain sleep by default). False when the limit is reached, or when PAUSE
// said to stop.
bool wait_ready(std::uint16_t port, std::chrono::milliseconds limit, const ReadyPause& pause = {});

// Whether the listeners that a connection to 127.0.0.1:PORT can reach (on
// 127.0.0.1, on the IPv4 wildcard, on the IPv6 wildcard or the mapped
// loopback) are there and all belong to processes of the process group
// GROUP: each listening socket's inode, from /proc/net/tcp and tcp6, must be
// among the sockets the group's processes hold open.
bool port_listened_by_group(std::uint16_t port, pid_t group);

// A random version-4 UUID, 36 characters, from the operating system's random
// source. Aborts when that source fails.
std::string make_auth_token();

// The server data directory: the application data directory joined with
// "data", or the temporary directory's "data" when there is none.
std::filesystem::path server_data_dir(const Result<std::filesystem::path>& app_data_dir);

ServerCommand server_command(const RuntimeLayout& layout, std::uint16_t port, const std::string& token,
                             const std::filesystem::path& data_dir);

// Starts the server as the leader of a new session (and process group), with
// a new pipe as its standard input; the error is the operating system's.
Result<LaunchedServer> spawn_server(const ServerCommand& command);

// A descriptor that becomes readable once the server process has ended (a
// process descriptor); none when the system cannot give one.
base::UniqueFd watch_server(const ServerProcess& process);

// How the server process ended, "exit status N" or "signal N (SIGNAME)",
// read without reaping it (see kill_server); nullopt while it runs.
std::optional<std::string> server_ending(const ServerProcess& process);

// Sends the kill signal to the server's process group and waits (at most a
// few seconds) until each of its processes has ended; errors are ignored.
void kill_server(const ServerProcess& process);

}  // namespace quorvel::shell
