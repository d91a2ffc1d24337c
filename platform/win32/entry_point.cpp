// The process entry of the Windows build (linked with -municode): arguments are
// UTF-16, taken as Unicode when they hold no unpaired surrogate.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/api/entry.hpp"
#include "platform/api/process.hpp"
#include "platform/win32/wide.hpp"

int wmain(int argc, wchar_t** argv) {
  zarn::platform::prepare_stdio();
  std::vector<zarn::core::OsString> args;
  for (int i = 1; i < argc; ++i) {
    const std::wstring wide(argv[i]);
    zarn::core::OsString arg;
    arg.utf8 = zarn::platform::win32::from_wide(wide);
    arg.lossy = zarn::platform::win32::from_wide_lossy(wide);
    arg.path = std::filesystem::path(wide);
    args.push_back(std::move(arg));
  }
  zarn::platform::exit_process(program_main(std::move(args)));
}
