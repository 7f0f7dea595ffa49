#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// One TFTP write transfer (octet mode, lock-step 512-byte blocks) over one
// plain UDP socket: the protocol's state machine behind QTFTPFileUploader. It
// is driven by its owner (an upload worker), which calls read_ready() when
// socket() is readable and tick() every tick_ms(), all on one thread. Its
// reports are calls of on_progress and on_done on that thread.
//
// Each block costs one recvfrom and one sendmsg into fixed buffers: nothing is
// allocated per block, and the image is only read, so one image can be shared
// by every transfer that sends it.
class TftpTransfer final
{
public:
    struct Params {
        int if_index = 0;
        quint32 local_addr = 0;  // IPv4, host order; 0: any
        quint32 device_addr = 0; // IPv4, host order
        QByteArray data;         // shared, never written
        QByteArray name;         // remote file name, UTF-8
        int resend_ms = 500;
        int timeout_ms = 20000;
        // Progress is reported at most this often (the first change at once);
        // 0 reports every accepted ACK.
        int report_ms = 0;
        // Monotonic milliseconds; tests put a clock of their own here.
        qint64 (*clock)() = nullptr;
    };

    static constexpr quint16 tftp_port = 69;
    static constexpr int block_size = 512;
    static constexpr int max_name_bytes = 501;
    // Block numbers are 16 bits: 65,535 blocks at most, the last one shorter
    // than 512 bytes.
    static constexpr qint64 max_upload_size = 65534LL * 512 + 511;

    explicit TftpTransfer(Params params);
    ~TftpTransfer();
    TftpTransfer(const TftpTransfer &) = delete;
    TftpTransfer &operator=(const TftpTransfer &) = delete;

    // How transfers open their sockets: ::socket, or a test's stand-in that
    // fails as the system may (EMFILE, ENFILE). Set while none starts.
    static int (*socket_call)(int domain, int type, int protocol);

    // The reason start() would fail with at once, or empty.
    static QString check(qint64 size, const QByteArray &name);

    void start();
    // Sends nothing more and reports nothing more.
    void abandon() { abandoned = true; }
    bool finished() const { return !active && started; }
    bool is_abandoned() const { return abandoned; }

    // The socket to watch (-1 before start, or when none could be opened),
    // and what to call.
    int socket() const { return fd; }
    // The errno of a socket that could not be opened, else 0.
    int socket_error() const { return socket_errno; }
    int tick_ms() const;
    void read_ready();
    void tick();

    std::function<void(int percent)> on_progress;
    std::function<void(bool ok, const QString &status)> on_done;

private:
    void send_pending();
    void on_datagram(const unsigned char *buf, qint64 len);
    void on_ack(const unsigned char *pkt, qint64 len);
    void report_progress();
    void fail(const QString &reason);
    qint64 now() const { return p.clock(); }

    Params p;
    // Binds the local address, sends and reads answers. The devices answer
    // the port a packet came from, so a second socket would only cost a
    // descriptor.
    int fd = -1;
    int socket_errno = 0;
    int block_count = 0;
    int last_block_size = 0;
    int block = 0;
    qint64 data_pos = 0; // bytes before it have been sent
    bool started = false;
    bool active = false;
    bool abandoned = false;
    int pending_len = 0; // 0: nothing awaits an answer
    unsigned char pending[block_size + 4];
    qint64 last_activity = 0; // monotonic ms
    qint64 last_send = 0;
    int last_percent = 0;
    qint64 last_report = -1;
    int reported_percent = 0; // the owner shows 0 from the start on
};
