/*
 * Prints the word for the package kind package_kind() reports here.
 */
#include <cstdio>

#include "update/marker.hpp"

int main() {
  const auto word = quorvel::update::kind_word(quorvel::update::package_kind());
  std::printf("%.*s\n", static_cast<int>(word.size()), word.data());
  return 0;
}
