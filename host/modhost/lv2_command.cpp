// The "lv2" subcommand's command line; the bundle itself is written by lv2_bundle.cpp.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

#include "lv2_bundle.h"

namespace modhost {

void addLv2Command(CLI::App& app, int& status) {
  // The options are shared with the callback, which CLI11 runs after this function has returned.
  auto options = std::make_shared<Lv2Options>();
  CLI::App* command = app.add_subcommand(
      "lv2", "Write an LV2 bundle that runs the library as a plug-in in 64-bit LV2 hosts");
  command->add_option("LIB", options->library, "Module library (.so)")->required();
  command->add_option("--out", options->outputDirectory,
                      "Bundle directory to write (default: ./modhost-ID.lv2)");
  command->add_flag("--install", options->install, "Write the bundle into ~/.lv2");
  command->add_flag("--native", options->native,
                    "The module's native 64-bit plug-in (KR_Cascadix2, pw:Quantizer), in process");
  command->callback([options, &status] {
    // writeLv2Bundle throws ToolError, which the catch in runModhost reports as "modhost: ...".
    const Lv2Bundle bundle = writeLv2Bundle(*options);
    for (const Lv2Bundle::Plugin& plugin : bundle.plugins) {
      // Each plug-in line is printed before the bundle's directory.
      std::printf("%s (%zu ports)\n", plugin.uri.c_str(), plugin.ports);
    }
    std::printf("  bundle %s\n", bundle.directory.c_str());
    // status is only set once the bundle has been written.
    status = 0;
  });
}

}  // namespace modhost
