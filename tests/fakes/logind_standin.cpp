// A stand-in for logind on a private bus: owns org.freedesktop.login1 and
// sends PrepareForSleep for every line it reads on standard input ("sleep"
// sends true, "wake" sends false), then prints "sent" and flushes. Prints
// "ready" once the name is its own.
//
//   logind-standin BUS_ADDRESS
#include <systemd/sd-bus.h>

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: logind-standin BUS_ADDRESS\n");
    return 2;
  }
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, argv[1]) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0) {
    std::fprintf(stderr, "cannot connect to %s\n", argv[1]);
    return 1;
  }
  if (sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0) {
    std::fprintf(stderr, "cannot own org.freedesktop.login1\n");
    return 1;
  }
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    int going = line == "sleep" ? 1 : 0;
    if (sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                           "b", going) < 0)
      return 1;
    sd_bus_flush(bus);
    std::cout << "sent" << std::endl;
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
