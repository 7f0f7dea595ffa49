// The fleet benchmark's device TFTP servers (bench/fleet_bench.sh); not a test.
//
// One process serves many device addresses, each on its own port 69 and
// answering from it, as the devices do (an RFC 1350 server answers from a new
// port, which the program ignores). Plain sockets and a few threads, so that
// the servers keep up with a whole fleet. Every received block is compared
// with the expected image on arrival; nothing is stored.
//
//   tftp_fleet IMAGE[,IMAGE...] THREADS REPORT ADDR[:FAULT]...
//   (the images are what the devices expect, in turn)
//   FAULT: silent (never answers), error (answers the request with a TFTP
//   ERROR), half (stops answering half way), offline (the same; the driver
//   also stops the device's discovery answers)
//
// Runs until SIGTERM or SIGINT, then writes one line per device to REPORT:
//   ADDR FAULT transfers=T exact=0|1 bytes=B
// transfers counts the write requests that began a transfer (a resent
// request of the same transfer does not count); exact: a transfer received
// the whole image and nothing else.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

std::atomic<bool> stop{false};

void on_signal(int)
{
    stop = true;
}

struct Device {
    std::string addr;
    std::string fault;
    int fd = -1;
    const unsigned char *image = nullptr;
    long long image_size = 0;
    // The current transfer.
    sockaddr_in client{};
    bool in_transfer = false;
    int next = 1;
    long long received = 0;
    bool exact_so_far = true;
    // Totals.
    int transfers = 0;
    bool exact = false;
    long long bytes = 0;
};

void send_to(Device &d, const unsigned char *p, size_t n)
{
    sendto(d.fd, p, n, 0, reinterpret_cast<const sockaddr *>(&d.client), sizeof d.client);
}

void ack(Device &d, int nr)
{
    const unsigned char a[4] = {0, 4, static_cast<unsigned char>(nr >> 8),
                                static_cast<unsigned char>(nr & 0xff)};
    send_to(d, a, 4);
}

void handle(Device &d, const unsigned char *p, ssize_t n, const sockaddr_in &from)
{
    if (n < 4)
        return;
    const int op = p[0] << 8 | p[1];
    const int nr = p[2] << 8 | p[3];
    const bool same_client = d.in_transfer && from.sin_port == d.client.sin_port &&
                             from.sin_addr.s_addr == d.client.sin_addr.s_addr;
    if (op == 2) {
        if (!same_client || d.next > 1) {
            d.transfers++;
            d.in_transfer = true;
            d.client = from;
            d.next = 1;
            d.received = 0;
            d.exact_so_far = true;
        }
        if (d.fault == "silent")
            return;
        if (d.fault == "error") {
            static const unsigned char err[] = "\0\5\0\2Access violation";
            send_to(d, err, sizeof err); // with its closing 0
            return;
        }
        ack(d, 0);
        return;
    }
    if (op != 3 || !same_client)
        return;
    const long long image_size = d.image_size;
    const unsigned char *image = d.image;
    const long long half_block = (image_size / 512 + 1) / 2;
    if ((d.fault == "half" || d.fault == "offline") && nr > half_block)
        return;
    if (nr == (d.next & 0xffff)) {
        const long long at = (d.next - 1LL) * 512;
        const long long len = n - 4;
        if (at + len > image_size || memcmp(image + at, p + 4, size_t(len)) != 0)
            d.exact_so_far = false;
        d.received += len;
        d.bytes += len;
        d.next++;
        if (len < 512) {
            if (d.exact_so_far && d.received == image_size)
                d.exact = true;
            d.in_transfer = true; // keeps re-ACKing a resent last block
        }
    }
    ack(d, nr);
}

void serve(std::vector<Device *> devices)
{
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    for (Device *d : devices) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = d;
        epoll_ctl(ep, EPOLL_CTL_ADD, d->fd, &ev);
    }
    epoll_event events[64];
    unsigned char buf[1024];
    while (!stop) {
        const int k = epoll_wait(ep, events, 64, 100);
        for (int i = 0; i < k; i++) {
            Device &d = *static_cast<Device *>(events[i].data.ptr);
            for (;;) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n =
                    recvfrom(d.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
                if (n < 0)
                    break;
                handle(d, buf, n, from);
            }
        }
    }
    close(ep);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: tftp_fleet IMAGE THREADS REPORT ADDR[:FAULT]...\n");
        return 2;
    }
    std::vector<std::pair<const unsigned char *, long long>> images;
    for (std::string rest = argv[1]; !rest.empty();) {
        const size_t comma = rest.find(',');
        const std::string name = rest.substr(0, comma);
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
        const int img = open(name.c_str(), O_RDONLY);
        struct stat st {
        };
        if (img < 0 || fstat(img, &st) != 0) {
            fprintf(stderr, "tftp_fleet: cannot read %s\n", name.c_str());
            return 1;
        }
        images.emplace_back(static_cast<const unsigned char *>(
                                mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, img, 0)),
                            st.st_size);
    }
    const int threads = std::max(1, atoi(argv[2]));
    const char *report = argv[3];

    std::vector<Device> devices(size_t(argc - 4));
    for (int i = 4; i < argc; i++) {
        Device &d = devices[size_t(i - 4)];
        d.image = images[size_t(i - 4) % images.size()].first;
        d.image_size = images[size_t(i - 4) % images.size()].second;
        const std::string arg = argv[i];
        const size_t colon = arg.find(':');
        d.addr = arg.substr(0, colon);
        d.fault = colon == std::string::npos ? "" : arg.substr(colon + 1);
        d.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(69);
        inet_pton(AF_INET, d.addr.c_str(), &sa.sin_addr);
        if (d.fd < 0 || bind(d.fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            fprintf(stderr, "tftp_fleet: cannot bind %s:69\n", d.addr.c_str());
            return 1;
        }
    }
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);

    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        std::vector<Device *> mine;
        for (size_t i = size_t(t); i < devices.size(); i += size_t(threads))
            mine.push_back(&devices[i]);
        pool.emplace_back(serve, mine);
    }
    // Ready: the driver waits for this line.
    printf("ready\n");
    fflush(stdout);
    for (std::thread &t : pool)
        t.join();

    FILE *out = fopen(report, "w");
    if (!out)
        return 1;
    for (const Device &d : devices)
        fprintf(out, "%s %s transfers=%d exact=%d bytes=%lld\n", d.addr.c_str(),
                d.fault.empty() ? "-" : d.fault.c_str(), d.transfers, d.exact ? 1 : 0, d.bytes);
    fclose(out);
    return 0;
}
