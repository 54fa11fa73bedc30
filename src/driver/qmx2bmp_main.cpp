#include <string_view>
#include <vector>

#include "driver/qmx2bmp.h"

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  return qmx::qmx2bmp_main(args);
}
