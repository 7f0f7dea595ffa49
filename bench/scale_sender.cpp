// Answer sender of the scale benchmark (bench/scale_bench.sh); not a test.
//
// Sends like real hardware: every device answers a broadcast discovery request
// at once, so a round's answers leave back to back (sendmmsg, each with its
// device's own source address by IP_PKTINFO) as fast as the link takes them.
// bench/scale_fleet.py --dump sets the device addresses up and writes the
// answers; this program only listens and sends. One wildcard socket on port
// 7054 hears the requests and sends every answer.
//
//   scale_sender --answers FILE [--status FILE] [--rounds FILE] [--lifetime S]
//                [--mode shuffled|burst|spread] [--spread-ms MS] [--change [N]]
//                [--flood RATE --flood-kind garbage|badcrc|length|huge|mix]
//
// Modes: shuffled (default): a round at line rate, in a new random order each
// round; burst: at line rate, always in the same order; spread: the round
// spread evenly over --spread-ms (100). --change: the first device's (or the
// first N devices') location changes every round (so its answer differs from
// its last one).
//
// --flood: besides the answers, RATE hostile datagrams a second go to the
// program from the first request on, each from one of the devices' addresses
// in turn but from port 7055 (so never mistaken for that device's answers):
// garbage (random bytes), badcrc (an answer whose trailer does not match),
// length (an answer cut short), huge (a 60 KB JSON object that is no device's
// answer), or mix (the four in turn).
//
// Answers file: one line per device, "ADDRESS CRC HEX": its IPv4 address,
// 1 when the answer carries the CRC trailer, and the JSON text in hex.
// The status file is rewritten after every round, one JSON object:
// first_request (CLOCK_MONOTONIC seconds), requests, answers, errors,
// burst_max_ms, burst_last_ms, devices. The rounds file gets a line per
// answered request, "AT LATE_MS BURST_MS ANSWERS": when the request was read
// (CLOCK_MONOTONIC seconds), how long it had waited in the socket before that
// (the kernel's arrival stamp), how long its answers took to leave, and how many.
// The benchmark runs it under a real-time policy on a CPU of its own, so that
// like hardware it keeps its pace whatever else loads the machine: LATE_MS and
// BURST_MS show whether it did.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <atomic>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr unsigned short PORT = 7054;
constexpr unsigned short FLOOD_PORT = 7055;

struct DeviceAnswer {
    in_addr addr{};
    bool crc = false;
    std::string json;  // without trailer
    std::string bytes; // what goes on the wire
};

unsigned crc_table[256];

void make_crc_table()
{
    for (unsigned i = 0; i < 256; i++) {
        unsigned c = i;
        for (int k = 0; k < 8; k++)
            c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crc_table[i] = c;
    }
}

unsigned crc32(const std::string &s)
{
    unsigned c = 0xFFFFFFFFu;
    for (unsigned char b : s)
        c = crc_table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void encode(DeviceAnswer &d)
{
    d.bytes = d.json;
    if (d.crc) {
        char trailer[16];
        std::snprintf(trailer, sizeof trailer, "\n//#%08x", crc32(d.json));
        d.bytes += trailer;
    }
}

double mono()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

std::string from_hex(const std::string &hex)
{
    std::string out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The first device's location, changed every round.
void change_location(DeviceAnswer &d, unsigned long round)
{
    const std::string key = "\"loc\":\"";
    const size_t at = d.json.find(key);
    if (at == std::string::npos)
        return;
    const size_t start = at + key.size();
    const size_t end = d.json.find('"', start);
    if (end == std::string::npos)
        return;
    d.json.replace(start, end - start, "Round " + std::to_string(round));
    encode(d);
}

void send_from(int sock, const std::vector<const DeviceAnswer *> &list, const sockaddr_in &dest,
               unsigned long &answers, unsigned long &errors);

struct Sender {
    int sock = -1;
    std::vector<DeviceAnswer> devices;
    unsigned long requests = 0, answers = 0, errors = 0;
    double first_request = -1, burst_max = 0, burst_last = 0;
    unsigned long flood_sent = 0;
    std::string status_path;
    FILE *rounds = nullptr;

    void write_status() const
    {
        if (status_path.empty())
            return;
        const std::string tmp = status_path + ".tmp";
        FILE *f = std::fopen(tmp.c_str(), "w");
        if (!f)
            return;
        std::fprintf(f,
                     "{\"first_request\": %s, \"requests\": %lu, \"answers\": %lu, \"errors\": %lu, "
                     "\"burst_max_ms\": %.1f, \"burst_last_ms\": %.1f, \"devices\": %zu, \"flood_sent\": %lu}\n",
                     first_request < 0 ? "null" : std::to_string(first_request).c_str(), requests, answers,
                     errors, burst_max * 1000, burst_last * 1000, devices.size(), flood_sent);
        std::fclose(f);
        std::rename(tmp.c_str(), status_path.c_str());
    }

    void write_round(double at, double late, size_t count) const
    {
        if (!rounds)
            return;
        std::fprintf(rounds, "%.6f %.3f %.3f %zu\n", at, late * 1000, burst_last * 1000, count);
        std::fflush(rounds);
    }

    // Sends the answers of these devices to dest, back to back.
    void send(const std::vector<const DeviceAnswer *> &list, const sockaddr_in &dest)
    {
        send_from(sock, list, dest, answers, errors);
    }
};

// Sends each datagram from its device's address, back to back.
void send_from(int sock, const std::vector<const DeviceAnswer *> &list, const sockaddr_in &dest,
               unsigned long &answers, unsigned long &errors)
{
    {
        // A NIC hands its driver a few dozen frames per poll: as many per call.
        constexpr size_t BATCH = 32;
        std::vector<mmsghdr> msgs(BATCH);
        std::vector<iovec> iov(BATCH);
        std::vector<char> control(BATCH * CMSG_SPACE(sizeof(in_pktinfo)));
        size_t done = 0;
        while (done < list.size()) {
            const size_t n = std::min(BATCH, list.size() - done);
            for (size_t k = 0; k < n; k++) {
                const DeviceAnswer *d = list[done + k];
                iov[k] = {const_cast<char *>(d->bytes.data()), d->bytes.size()};
                msghdr &h = msgs[k].msg_hdr;
                h = {};
                h.msg_name = const_cast<sockaddr_in *>(&dest);
                h.msg_namelen = sizeof dest;
                h.msg_iov = &iov[k];
                h.msg_iovlen = 1;
                h.msg_control = control.data() + k * CMSG_SPACE(sizeof(in_pktinfo));
                h.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
                cmsghdr *c = CMSG_FIRSTHDR(&h);
                c->cmsg_level = IPPROTO_IP;
                c->cmsg_type = IP_PKTINFO;
                c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
                in_pktinfo info{};
                info.ipi_spec_dst = d->addr;
                std::memcpy(CMSG_DATA(c), &info, sizeof info);
            }
            const int sent = ::sendmmsg(sock, msgs.data(), unsigned(n), 0);
            if (sent < 0) {
                if (errno == EINTR)
                    continue;
                // The first message failed: count it and go on with the next.
                if (++errors <= 5)
                    std::fprintf(stderr, "sendmmsg: %s\n", std::strerror(errno));
                done += 1;
                continue;
            }
            answers += unsigned(sent);
            done += size_t(sent);
        }
    }
}

// The hostile datagrams of one kind, each with the address it leaves from.
std::vector<DeviceAnswer> hostile(const std::vector<DeviceAnswer> &devices, const std::string &kind, std::mt19937 &rng)
{
    std::vector<DeviceAnswer> out;
    const std::vector<std::string> kinds =
        kind == "mix" ? std::vector<std::string>{"garbage", "badcrc", "length", "huge"} : std::vector<std::string>{kind};
    std::string huge = "{\"pad\":[";
    while (huge.size() < 60000)
        huge += std::to_string(rng() % 100000) + ",";
    huge += "0]}";
    for (size_t i = 0; i < devices.size() || out.size() < 256; i++) {
        const DeviceAnswer &model = devices[i % devices.size()];
        DeviceAnswer h;
        h.addr = model.addr;
        const std::string &k = kinds[i % kinds.size()];
        if (k == "garbage") {
            const size_t n = 64 + rng() % 1400;
            for (size_t b = 0; b < n; b++)
                h.bytes += char(rng() & 0xFF);
        } else if (k == "badcrc") {
            char trailer[16];
            std::snprintf(trailer, sizeof trailer, "\n//#%08x", crc32(model.json) ^ 0x1000u);
            h.bytes = model.json + trailer;
        } else if (k == "length") {
            h.bytes = model.bytes.substr(0, model.bytes.size() / 2 + rng() % (model.bytes.size() / 2));
        } else {
            h.bytes = huge;
        }
        out.push_back(std::move(h));
        if (out.size() >= 4096)
            break;
    }
    return out;
}

// Sends RATE hostile datagrams a second to the destination, once it is known.
struct Flood {
    double rate = 0;
    std::vector<DeviceAnswer> datagrams;
    std::atomic<bool> have_dest{false};
    sockaddr_in dest{};
    std::atomic<unsigned long> sent{0};
    unsigned long errors = 0;

    void run(double end)
    {
        const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int one = 1, big = 8 << 20;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (setsockopt(sock, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) < 0)
            setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(FLOOD_PORT);
        if (::bind(sock, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
            std::fprintf(stderr, "flood bind: %s\n", std::strerror(errno));
            return;
        }
        while (!have_dest && mono() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // In steps of a millisecond, as many as are due by then.
        const double start = mono();
        size_t next = 0;
        unsigned long due_sent = 0;
        std::vector<const DeviceAnswer *> list;
        while (mono() < end) {
            const auto due = static_cast<unsigned long>((mono() - start) * rate);
            list.clear();
            while (due_sent + list.size() < due) {
                list.push_back(&datagrams[next]);
                next = (next + 1) % datagrams.size();
            }
            unsigned long n = 0;
            send_from(sock, list, dest, n, errors);
            due_sent += list.size();
            sent += n;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::close(sock);
    }
};

void usage()
{
    std::fprintf(stderr, "usage: scale_sender --answers FILE [--status FILE] [--rounds FILE] [--lifetime S] "
                         "[--mode shuffled|burst|spread] [--spread-ms MS] [--change [N]] "
                         "[--flood RATE --flood-kind garbage|badcrc|length|huge|mix]\n");
    std::exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    std::string answers_path, rounds_path, mode = "shuffled", flood_kind = "mix";
    double lifetime = 3600, spread_ms = 100;
    size_t change = 0;
    Flood flood;
    Sender s;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc)
                usage();
            return argv[++i];
        };
        if (a == "--answers")
            answers_path = next();
        else if (a == "--status")
            s.status_path = next();
        else if (a == "--rounds")
            rounds_path = next();
        else if (a == "--lifetime")
            lifetime = std::atof(next().c_str());
        else if (a == "--mode")
            mode = next();
        else if (a == "--spread-ms")
            spread_ms = std::atof(next().c_str());
        else if (a == "--change")
            change = i + 1 < argc && argv[i + 1][0] != '-' ? size_t(std::atol(next().c_str())) : 1;
        else if (a == "--flood")
            flood.rate = std::atof(next().c_str());
        else if (a == "--flood-kind")
            flood_kind = next();
        else
            usage();
    }
    if (answers_path.empty() || (mode != "shuffled" && mode != "burst" && mode != "spread") ||
        (flood_kind != "garbage" && flood_kind != "badcrc" && flood_kind != "length" && flood_kind != "huge" &&
         flood_kind != "mix"))
        usage();
    make_crc_table();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (!rounds_path.empty() && !(s.rounds = std::fopen(rounds_path.c_str(), "w"))) {
        std::printf("{\"event\": \"error\", \"message\": \"%s: %s\"}\n", rounds_path.c_str(), std::strerror(errno));
        return 1;
    }

    std::ifstream in(answers_path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string addr, crc, hex;
        if (!(fields >> addr >> crc >> hex))
            continue;
        DeviceAnswer d;
        if (inet_pton(AF_INET, addr.c_str(), &d.addr) != 1)
            continue;
        d.crc = crc == "1";
        d.json = from_hex(hex);
        encode(d);
        s.devices.push_back(std::move(d));
    }
    if (s.devices.empty()) {
        std::printf("{\"event\": \"error\", \"message\": \"no answers in %s\"}\n", answers_path.c_str());
        return 1;
    }

    s.sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1, big = 8 << 20;
    setsockopt(s.sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(s.sock, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    setsockopt(s.sock, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    // Root in the namespace passes the global caps; a full send buffer blocks, it never drops.
    if (setsockopt(s.sock, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) < 0)
        setsockopt(s.sock, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (setsockopt(s.sock, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) < 0)
        setsockopt(s.sock, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(PORT);
    if (::bind(s.sock, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
        std::printf("{\"event\": \"error\", \"message\": \"bind: %s\"}\n", std::strerror(errno));
        return 1;
    }

    std::vector<const DeviceAnswer *> order;
    for (const DeviceAnswer &d : s.devices)
        order.push_back(&d);
    std::mt19937 rng(12345);
    std::printf("{\"event\": \"ready\", \"pid\": %d, \"devices\": %zu}\n", int(getpid()), s.devices.size());
    std::fflush(stdout);
    s.write_status();

    const double end = mono() + lifetime;
    std::thread flood_thread;
    if (flood.rate > 0) {
        std::mt19937 flood_rng(54321);
        flood.datagrams = hostile(s.devices, flood_kind, flood_rng);
        flood_thread = std::thread([&flood, end] { flood.run(end); });
    }
    std::vector<char> buf(65536);
    std::vector<char> control(256);
    unsigned long round = 0;
    while (mono() < end) {
        pollfd p{s.sock, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0)
            continue;
        sockaddr_in src{};
        iovec iov{buf.data(), buf.size()};
        msghdr h{};
        h.msg_name = &src;
        h.msg_namelen = sizeof src;
        h.msg_iov = &iov;
        h.msg_iovlen = 1;
        h.msg_control = control.data();
        h.msg_controllen = control.size();
        const ssize_t got = ::recvmsg(s.sock, &h, 0);
        if (got <= 0)
            continue;
        const double now = mono();
        const std::string request(buf.data(), size_t(got));
        if (request.find("\"command\":\"device_info\"") == std::string::npos)
            continue;
        in_addr dst{};
        double late = 0;
        for (cmsghdr *c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                dst = info.ipi_addr;
            } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                // The stamp is on the real-time clock.
                timespec arrived{}, real{};
                std::memcpy(&arrived, CMSG_DATA(c), sizeof arrived);
                clock_gettime(CLOCK_REALTIME, &real);
                late = std::max(0.0, double(real.tv_sec - arrived.tv_sec) +
                                         double(real.tv_nsec - arrived.tv_nsec) * 1e-9);
            }
        }
        const unsigned long d = ntohl(dst.s_addr);
        const bool broadcast = d == 0xFFFFFFFFul || d == 0xA9FEFFFFul; // 169.254.255.255
        std::vector<const DeviceAnswer *> list;
        if (broadcast) {
            ++round;
            for (size_t k = 0; k < change && k < s.devices.size(); k++)
                change_location(s.devices[k], round);
            if (mode != "burst")
                std::shuffle(order.begin(), order.end(), rng);
            list = order;
        } else {
            for (const DeviceAnswer &a : s.devices)
                if (a.addr.s_addr == dst.s_addr)
                    list.push_back(&a);
            if (list.empty())
                continue;
        }
        if (s.first_request < 0) {
            s.first_request = now;
            flood.dest = src;
            flood.have_dest = true;
        }
        s.flood_sent = flood.sent;
        s.requests++;
        if (mode == "spread" && list.size() > 1) {
            constexpr size_t STEPS = 20;
            const size_t per = (list.size() + STEPS - 1) / STEPS;
            for (size_t k = 0; k < list.size(); k += per) {
                const double at = now + spread_ms / 1000 * double(k) / double(list.size());
                const double wait = at - mono();
                if (wait > 0)
                    std::this_thread::sleep_for(std::chrono::duration<double>(wait));
                s.send({list.begin() + long(k), list.begin() + long(std::min(list.size(), k + per))}, src);
            }
        } else {
            s.send(list, src);
        }
        s.burst_last = mono() - now;
        s.burst_max = std::max(s.burst_max, s.burst_last);
        s.write_status();
        s.write_round(now, late, list.size());
    }
    if (flood_thread.joinable())
        flood_thread.join();
    return 0;
}
