// Records every TCP segment with a payload that is sent on the loopback device, for a given
// number of seconds (run by hand, as root, through bench/proxy/stages.sh): the time the kernel
// handed it to the device, its ports, its payload's length and, for a request whose target
// begins "/?", the 14 bytes after that (stages.sh's wrk script numbers each request there).
//
//   cc -O2 -o stages_capture stages_capture.c && ./stages_capture SECONDS OUT
//
// OUT holds packed records {u64 ns; u16 sport, dport, len, pad; char id[16]}. A classic BPF
// filter keeps only outgoing segments with a payload, so every segment is seen once and the
// acknowledgements cost nothing beyond the filter; the ring is large enough for a few seconds
// of some 300,000 segments a second.
#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

struct record {
  uint64_t ns;
  uint16_t sport, dport, len, pad;
  char id[16];
};

static void fail(const char* what) {
  perror(what);
  exit(1);
}

static double since(const struct timespec* t0) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)(now.tv_sec - t0->tv_sec) + (double)(now.tv_nsec - t0->tv_nsec) / 1e9;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s SECONDS OUT\n", argv[0]);
    return 2;
  }
  const double seconds = atof(argv[1]);
  FILE* out = fopen(argv[2], "wb");
  if (!out) fail(argv[2]);
  // ETH_P_ALL: only such a socket sees what the device sends, not just what it receives.
  int fd = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
  if (fd < 0) fail("socket");
  // Outgoing (the loopback device's receive is the same segment again), IPv4 TCP, a payload:
  // the IP total length less both headers' lengths above zero. Drops jump to the last line.
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, SKF_AD_OFF + SKF_AD_PKTTYPE),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 0, 14),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_TCP, 0, 12),
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 2),
      BPF_STMT(BPF_ALU | BPF_SUB | BPF_X, 0),
      BPF_STMT(BPF_ST, 0),
      BPF_STMT(BPF_LD | BPF_B | BPF_IND, 12),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xf0),
      BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 2),
      BPF_STMT(BPF_MISC | BPF_TAX, 0),
      BPF_STMT(BPF_LD | BPF_MEM, 0),
      BPF_STMT(BPF_ALU | BPF_SUB | BPF_X, 0),
      BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, 0, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 128),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  struct sock_fprog prog = {sizeof(code) / sizeof(code[0]), code};
  if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) < 0) fail("filter");
  int version = TPACKET_V2;
  if (setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof(version)) < 0) fail("version");
  struct tpacket_req req = {.tp_block_size = 1 << 22, .tp_block_nr = 64, .tp_frame_size = 256};
  req.tp_frame_nr = req.tp_block_size / req.tp_frame_size * req.tp_block_nr;
  if (setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req)) < 0) fail("ring");
  char* ring = mmap(NULL, (size_t)req.tp_block_size * req.tp_block_nr, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (ring == MAP_FAILED) fail("mmap");
  struct sockaddr_ll where = {
      .sll_family = AF_PACKET, .sll_protocol = htons(ETH_P_ALL), .sll_ifindex = (int)if_nametoindex("lo")};
  if (bind(fd, (struct sockaddr*)&where, sizeof(where)) < 0) fail("bind");
  struct timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  unsigned frame = 0;
  long kept = 0;
  while (since(&t0) < seconds) {
    struct tpacket2_hdr* h = (struct tpacket2_hdr*)(ring + (size_t)frame * req.tp_frame_size);
    if (!(h->tp_status & TP_STATUS_USER)) {
      struct pollfd p = {fd, POLLIN, 0};
      poll(&p, 1, 10);
      continue;
    }
    const unsigned char* ip = (const unsigned char*)h + h->tp_net;
    const int ip_len = (ip[0] & 15) * 4;
    const unsigned char* tcp = ip + ip_len;
    const int tcp_len = (tcp[12] >> 4) * 4;
    const int total = (ip[2] << 8) | ip[3];
    struct record r = {.ns = (uint64_t)h->tp_sec * 1000000000ull + h->tp_nsec,
                       .sport = (uint16_t)((tcp[0] << 8) | tcp[1]),
                       .dport = (uint16_t)((tcp[2] << 8) | tcp[3]),
                       .len = (uint16_t)(total - ip_len - tcp_len)};
    const unsigned char* payload = tcp + tcp_len;
    if (r.len >= 20 && (size_t)(payload - ip) + 20 <= h->tp_snaplen && memcmp(payload, "GET /?", 6) == 0) {
      memcpy(r.id, payload + 6, 14);
    }
    fwrite(&r, sizeof(r), 1, out);
    kept++;
    h->tp_status = TP_STATUS_KERNEL;
    frame = (frame + 1) % req.tp_frame_nr;
  }
  struct tpacket_stats stats;
  socklen_t size = sizeof(stats);
  getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &stats, &size);
  // stages.py checks that every request was seen in all four of its segments.
  fprintf(stderr, "%ld segments kept (the socket's tp_drops: %u)\n", kept, stats.tp_drops);
  fclose(out);
  return 0;
}
