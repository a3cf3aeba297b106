#pragma once
// A hostile peer as a process of its own (the abuse tests start their own program with --flooder),
// so that its threads, sockets and CPU time are not counted as the host's. It floods the ports it
// is told about on standard input, one command a line:
//
//   audio PORT SINGERPORT   flood a DTLS audio port: ClientHellos from many source ports, hellos
//                           that complete the cookie exchange and walk away, random datagrams,
//                           truncated and forged records; with SINGERPORT (not 0) also datagrams
//                           forged from 127.0.0.1:SINGERPORT, the singer's own address and port
//                           (raw socket; skipped where the system does not allow one)
//   unaudio PORT            stop flooding that port
//   control PORT            flood a TLS control port (0: none): half-open connections, slow TLS
//                           handshakes (a byte every so often) and connections of garbage
//   control-walk-away       open no more half-open or slow connections; those open stay open
//   quit                    stop, print the totals as "key value" lines, exit
//
// Rates per second are given as options: --hellos N --cookies N --noise N --spoofed N (each per
// audio port), --half-open N (connections held open), --slow N (connections held), --garbage N
// (connections per second); --noise-kinds MASK picks among the kinds of noise (Flooder.cpp).
#include <cstdint>
#include <vector>

namespace quaverly::test {

int runFlooder(int argc, char** argv);

// A genuine DTLS 1.2 ClientHello offering the room's suite, as a device's first datagram.
std::vector<std::uint8_t> dtlsClientHello();

}  // namespace quaverly::test
