/*
 * Enters the shell through run(); main() itself takes no command-line arguments.
 */
#include "shell/shell.hpp"

int main() { quorvel::shell::run(); }
