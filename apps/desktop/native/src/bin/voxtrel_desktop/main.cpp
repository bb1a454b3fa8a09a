/*
 * Hands the command line to voxt::desktop::run and passes on the status it returns.
 */
#include "program.hpp"

int main(int argc, char** argv) {
  return voxt::desktop::run(argc, argv);
}
