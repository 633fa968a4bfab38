// filemapping_child <name> <size> <command> [byte]
//   check <b>   open the mapping, expect every byte to be b, then fill it with b+1
//   hold <b>    open the mapping, fill it with b, print "ready", hold it until stdin ends
//   abandon <b> create or open the mapping, fill it with b and die without closing
//   own <b>     create or open the mapping, fill it with b, print "ready", hold it until stdin ends
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "win/filemapping.h"

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  const char* name = argv[1];
  auto size = static_cast<std::size_t>(std::strtoul(argv[2], nullptr, 10));
  std::string command = argv[3];
  auto byte = static_cast<unsigned char>(std::strtoul(argv[4], nullptr, 0));

  const bool create = command == "abandon" || command == "own";
  HANDLE mapping = create
                       ? CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                            static_cast<DWORD>(size), name)
                       : OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
  if (mapping == nullptr) return 10;
  auto* view = static_cast<unsigned char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size));
  if (view == nullptr) return 11;

  if (command == "check") {
    for (std::size_t i = 0; i < size; ++i)
      if (view[i] != byte) return 12;
    std::memset(view, byte + 1, size);
  } else if (command == "hold" || command == "own") {
    std::memset(view, byte, size);
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
  } else if (command == "abandon") {
    std::memset(view, byte, size);
    kill(getpid(), SIGKILL);
  } else {
    return 2;
  }
  UnmapViewOfFile(view);
  CloseHandle(mapping);
  return 0;
}
