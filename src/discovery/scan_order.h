#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::discovery {

// The addresses of `prefix` ("A.B.C") that the kernel's neighbour table holds as complete (the
// machine has lately exchanged packets with them), in the table's order. `table` is the text of
// /proc/net/arp: a heading line, then one line per entry ("IP HW-type Flags HW-address Mask
// Device"). Lines that do not parse are skipped.
std::vector<std::string> neighboursIn(std::string_view table, std::string_view prefix);

// neighboursIn() over the calling process's own /proc/net/arp; empty when it cannot be read.
std::vector<std::string> kernelNeighbours(std::string_view prefix);

// The order in which a scan probes prefix.1 to prefix.254: the known neighbours that belong to
// the network first (each once), then every other address in ascending order.
std::vector<std::string> probeOrder(std::string_view prefix, const std::vector<std::string>& neighbours);

// Orders host texts as a list shows them: dotted IPv4 addresses (with an optional ":PORT")
// numerically, by address and then port, before anything else (names), which goes by text.
bool hostComesBefore(std::string_view a, std::string_view b);

}  // namespace kestro::discovery
