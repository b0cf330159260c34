// Prints the shared region's size and every field's offset and size, one per line. Built once
// for i386 and once for x86-64; a test compares the two outputs.
#include <cstddef>
#include <cstdio>

#include "bridge/region.h"

int main() {
  using bridge::Region;
  std::printf("size %zu\n", sizeof(Region));
  std::printf("align %zu\n", alignof(Region));
#define LV2BRIDGE_PRINT_FIELD(name) \
  std::printf("%s %zu %zu\n", #name, offsetof(Region, name), sizeof(Region::name));
  BRIDGE_REGION_FIELDS(LV2BRIDGE_PRINT_FIELD)
#undef LV2BRIDGE_PRINT_FIELD
  return 0;
}
