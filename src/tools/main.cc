// bbsfile: the command-line tool for the bulletin-board list files.
#include <iostream>

#include "tools/cli.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  return kostep::tools::RunBbsfile(argc, argv, std::cout, std::cerr);
}
