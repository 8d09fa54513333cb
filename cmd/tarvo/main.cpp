#include <string>
#include <vector>

#include "tarvo/run.h"

int main(int argc, char** argv) {
  return tarvo::cmd::Main(std::vector<std::string>(argv + 1, argv + argc));
}
