#pragma once

#include "gui/cache/cache_listing.h"
#include "gui/cache/cache_writer.h"
#include "gui/device_addresses.h"
#include "gui/device_list_model.h"
#include "gui/prop_row.h"
#include "gui/roles.h"
#include "model/clock.h"
#include "model/seen_order.h"
#include "protocol/decode_ahead.h"
#include "protocol/netif.h"
#include "protocol/receiver.h"
#include "protocol/repeat_sources.h"
#include "widgets/content_sized_tree_view.h"
#include "widgets/highlight_delegate.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QIcon>
#include <QJsonObject>
#include <QMainWindow>
#include <QPersistentModelIndex>
#include <QSettings>
#include <QStandardItemModel>
#include <QStringList>
#include <QTimer>
#include <QUdpSocket>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

struct Device;
class SelectionTally;
class CurveWidget;
class Filter;
class QAction;
class QComboBox;
class QMenu;
class QNetworkDatagram;
class QPushButton;
class QScrollArea;
class QTFTPFileUploader;
class UpdateFile;
class UpdateFileReader;
class UploadPool;
class QSplitter;
class QToolButton;
class QGridLayout;

// The main window and the holder of the state that the device protocol, the
// device list, the property panel and the firmware update share. Its members
// live in src/gui, src/protocol and src/firmware by concern.
class Gui final : public QMainWindow {
    Q_OBJECT
public:
    explicit Gui(QWidget *parent = nullptr);
    ~Gui() override;

    // Where interfaces come from; tests replace it before constructing a Gui.
    static std::function<InterfaceList()> interface_source;

    bool dark_palette = false;
    QUdpSocket iface_socket;
    QHostAddress iface_address;
    QUdpSocket any_socket;
    QUdpSocket any_socket_7055;
    // Reads the three sockets on a thread of its own; on_packet takes what it queued.
    Receiver receiver;
    // Decodes what on_packet takes next while it handles what came before.
    DecodeAhead decode_ahead;
    size_t decode_looked_ahead = 0; // records after the one in hand looked at for it
    // Milliseconds of the clock the time-outs use; tests replace it.
    std::function<qint64()> clock_ms = steady_ms;
    // Whether plain repeats may be counted by the receive thread instead of
    // queued (stand_repeats); tests of the queue turn it off.
    bool repeats_stand = true;
    QTimer discovery_timer;
    std::map<QString, Device *> devices;
    // The same devices by address, and by the time of their last answer;
    // handle_device_message files them.
    DeviceAddresses device_addresses;
    SeenOrder seen_order;
    std::map<std::string, PropRow *> props;
    DeviceListModel model;
    ContentSizedTreeView *tree = nullptr;
    HighlightDelegate highlight_delegate;
    bool editing = false;
    QPushButton *edit_button = nullptr;
    QToolButton *confirm_button = nullptr;
    QToolButton *cancel_button = nullptr;
    QSplitter *property_splitter = nullptr;
    QSplitter *eq_splitter = nullptr;
    QPushButton *identify_button = nullptr;
    CurveWidget *curve = nullptr;
    QString devicecache_path;
    // See open_settings_store.
    std::unique_ptr<QSettings> settings_store;
    QSettings &settings;
    QString column_info;
    QComboBox *network_combo = nullptr;
    QComboBox *search_combo = nullptr;
    std::map<QString, QIcon> icon_cache;
    QTimer eq_timer;
    QTimer search_timer;
    QTimer cache_timer;
    QScrollArea *props_scroll = nullptr;
    QWidget *props_panel = nullptr;
    QStringList column_names;
    std::vector<std::string> column_ids;
    std::vector<QAction *> column_actions;
    QMenu *column_menu = nullptr;
    QString current_network;
    bool chosen_link_local = false;
    std::set<QString> known_networks;
    QTimer meter_timer;
    // The devices whose meters the meter timer advances: those given levels
    // or cleared since its last tick.
    std::set<Device *> ticking_meters;

    // Network (sockets, interfaces, sending).
    void find_network(const QString &name, int &index, QHostAddress &broadcast, QHostAddress &local);
    QString send_datagram(const QString &network, bool broadcast, QHostAddress dest, const QByteArray &bytes);
    // Writes send_datagram's datagram when set (tests make sends fail); null: the socket does.
    std::function<qint64(QUdpSocket &, const QNetworkDatagram &)> write_datagram;
    QString send_json(const QString &network, bool broadcast, const QHostAddress &dest, const QJsonObject &obj);
    void refresh_networks();
    // Whether an interface of that name is there and usable now.
    bool network_usable(const QString &name);
    void on_network_changed(int index);
    void show_network_info();

    // Receiving and device messages.
    void handle_device_message(const QHostAddress &from, const QJsonObject &msg, bool online, const QString &network);
    // The bytes of the datagram on_packet is handing over (empty for cached and
    // dummy devices), and when it arrived (-1: now).
    QByteArray incoming_datagram;
    qint64 incoming_arrival_ms = -1;
    quint64 incoming_seq = 0; // its place in the receive queue (0: none)
    // Marks online devices offline whose last answer is too old; see gui_commands.cpp.
    void mark_silent_devices_offline();
    // A discovery request did not go out (a full send buffer): until one
    // does, it is tried again soon and nobody is judged; silence then counts
    // from the first that went out again.
    bool discovery_lost = false;
    qint64 discovery_resumed_ms = -1;

    // Commands.
    QString send_command(Device *dev, QJsonObject &obj);
    void identify();
    void purge_sessions();
    void append_error(QString &report, Device *dev, const QString &error);
    void show_network_errors(const QString &report);

    // Device list.
    void update_device_row(Device *dev);
    int find_device_row(Device *dev);
    Device *device_for_index(const QModelIndex &index);
    std::vector<Device *> selected_devices();
    bool is_device_selected(Device *dev);
    void on_selection_changed();
    // The panel, the edit buttons, the curve and Identify for the selection as it is.
    void show_selection();
    void update_identify_button();
    // The devices selected_devices gave when Identify last counted them, each
    // with whether it counted as online: a row that changes costs a look-up,
    // not a walk of the selection.
    std::unordered_map<Device *, bool> identify_members;
    size_t identify_online = 0;
    // Walks of the selection (selected_devices without one at hand); tests count them.
    quint64 selection_walks = 0;
    // Refreshes the panel rows that new values of selected devices marked,
    // once a pass: each refresh merges the whole selection.
    QTimer panel_timer;
    void show_column_menu(const QPoint &pos);
    void toggle_column(unsigned index);
    QIcon product_icon(const QString &name);
    void delete_selected_entries();
    PropLookup device_lookup(Device *dev);

    // Device cache, backups and dummy devices. The cache is written by
    // cache_writer off this thread; flush() it to wait for the file.
    DeviceCacheWriter cache_writer;
    std::vector<CacheItem> cache_snapshot();
    void save_device_cache();
    // What the cache holds of a device (its address or data) changed: the
    // file gets it within CACHE_SAVE_WITHIN_MS by clock_ms, and nothing else
    // starts a write.
    void note_cache_change();
    void on_cache_timer();
    qint64 cache_changed_ms = -1; // the first change not yet handed to the writer
    // Starts reading the cache off this thread; once read, its devices are
    // listed a slice at a time between the window's other events.
    void read_device_cache();
    CacheListing cache_listing;
    // Whether cached devices are still being read or listed.
    bool cache_loading() { return cache_listing.loading(); }
    void save_backup();
    void load_backup(int mask);
    void apply_backup(const QJsonObject &backup, int mask);
    void build_backup_buttons(PropRow *row);
    void add_dummy_device();
    // Asks for a backup file (save or open); empty when cancelled. Tests
    // replace it, so no modal file dialog has to be driven.
    std::function<QString(const QString &title, bool save)> choose_backup_file =
        [this](const QString &title, bool save) { return backup_file_dialog(title, save); };
    QString backup_file_dialog(const QString &title, bool save);

    // Property rows and the panel.
    void format_value(const PropertyDesc &desc, const QVariant &value, bool known, QString *out_str,
                      QIcon *out_icon);
    PropRow *find_prop(const std::string &path);
    void refresh_all_props();
    void refresh_dirty_props();
    void mark_dependent_props(PropRow *row);
    void update_dynamic_choices(PropertyDesc &desc, const PropLookup &lookup);
    PropValue prop_lookup(const std::string &path);
    void update_edit_buttons();
    void update_prop_row(const std::string &path);

    // Editors of the rows.
    void build_prop_editor(PropRow *row);
    void build_header_row(PropRow *row);
    void set_editor_value(PropRow *row, const QVariant &value, bool known);
    QVariant read_editor_value(PropRow *row);
    void set_editors_enabled(PropRow *row, bool enabled);

    // Editing and Confirm.
    void set_editing(bool on);
    void on_edit_clicked();
    void on_cancel_clicked();
    void on_confirm_clicked();
    void on_editor_changed(PropRow *row);
    QString validation_message(PropRow *row);

    // Applying device data.
    void apply_device_data(Device *dev, QJsonObject obj);

    // Log windows.
    void open_log_window(Device *dev);
    void open_log_windows();

    // Firmware update. The file choice is a seam: tests replace it; when empty
    // a file dialog asks. The TFTP timings of new uploads: 0 keeps the
    // uploader's defaults.
    std::function<QStringList()> choose_firmware_file;
    int upload_resend_ms = 0;
    int upload_timeout_ms = 0;
    qint64 (*upload_clock)() = nullptr; // of the resends and time-outs; null: steady_ms
    // The threads the transfers run on; made at the first upload. Each
    // uploader holds it too, so it outlives them.
    std::shared_ptr<UploadPool> upload_pool;
    // The update files being read off this thread, by batch.
    std::map<quint64, std::shared_ptr<UpdateFileReader>> file_readers;
    quint64 last_read_batch = 0;
    // Batches whose file is read, their uploads started a slice at a time
    // between the window's other events: thousands at once held it up.
    struct UploadStarts {
        quint64 batch = 0;
        std::shared_ptr<UpdateFile> file;
        QString remote_name;
        std::vector<QString> device_ids; // to start, from next on
        size_t next = 0;
    };
    std::deque<UploadStarts> upload_starts;
    QTimer upload_start_timer;
    qint64 upload_start_slice_ns = UPLOAD_START_SLICE_NS; // tests shorten it (0: one a slice)
    quint64 upload_start_slices = 0; // tests count them
    void start_uploads_slice();
    bool reading_update_file() const { return !file_readers.empty() || !upload_starts.empty(); }
    void update_file_read(quint64 batch, std::shared_ptr<UpdateFile> file, const QString &remote_name);
    void update_firmware_clicked();
    void update_lpi_clicked();
    void choose_and_update(const QString &remote_name);
    void update_device(Device *dev, const QByteArray &file, const QString &remote_name);
    void update_device(Device *dev, UpdateFile &file, const QString &remote_name);
    void start_upload(Device *dev, const QByteArray &bytes, const QString &remote_name);
    void on_upload_progress(Device *dev);
    void on_upload_done(Device *dev, QTFTPFileUploader *uploader, bool ok);
    void send_product_id(Device *dev, int product_id);

    // Meters, EQ, search, settings.
    void on_meter_timer();
    void refresh_eq();
    void rebuild_eq_curve();
    void on_curve_filter_edited(Filter *band);
    void set_eq_value(int n, const char *key, const QVariant &value);
    void set_curve_visible(bool on);
    void apply_search_filter();
    void on_search_entered();
    void remember_network(int index);
    void show_about();

public slots:
    void on_packet();
    void send_discovery_packets();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    Q_DISABLE_COPY(Gui)

    // The constructor's parts, in the order it calls them. Returns the
    // window's width, which the panes are split by.
    int build_window_and_menus();
    void locate_device_cache();
    void build_device_list();
    // The sockets and the receive thread; discovery starts its countdown.
    void start_network();
    // Returns the property panel's grid, which make_prop_rows fills.
    QGridLayout *build_panes(int width);
    QWidget *build_top_bar();
    QGridLayout *build_property_panel();
    void set_up_timers();

    void add_column(const std::string &caption, const std::string &id);

    // One row's refresh by update_device_row. A new row's items wait here
    // until they are filled: one insertion for the view to handle instead
    // of a change for every cell.
    struct RowUpdate {
        int row = -1;
        int sort_section = -1;
        QList<QStandardItem *> new_items;
        bool resort = false;
        bool new_row = false;
    };
    QStandardItem *row_cell(RowUpdate &r, int c);
    void set_row_cell(RowUpdate &r, int c, const QString &text, QVariant sort);
    void make_row_items(Device *dev, RowUpdate &r);
    void fill_row_cells(Device *dev, RowUpdate &r);
    void set_value_cell(Device *dev, RowUpdate &r, int c, const std::string &id);
    void queue_row_filter_and_sort(Device *dev, const RowUpdate &r);
    // The device's log window title and its meter when it went offline.
    void update_device_views(Device *dev);
    void follow_identify(Device *dev);
    void make_prop_rows(QGridLayout *grid);
    void restore_settings();
    void free_devices();
    void process_datagram(const ReceivedDatagram &d);
    void want_decoded_ahead();
    bool handle_repeated_answer(const ReceivedDatagram &d);
    // answers: how many came at once (repeats the receive thread counted).
    void note_live_answer(Device *dev, qint64 arrival_ms, quint32 answers = 1);
    void finish_device_answer(Device *dev, const QJsonObject &msg, bool changed, bool logging_en);
    // Lets the receive thread count the device's next repeats of d from
    // where d came instead of queueing them, while nothing but when they
    // came would matter (Receiver::stand_repeats).
    void stand_repeats(Device *dev, const ReceivedDatagram &d, bool notes);
    // Notes the answers it counted for the device meanwhile; with forget,
    // the device's repeats are queued again. True when there were some.
    bool take_standing(Device *dev, bool forget);
    // The same for the online ones of many, without forgetting.
    void take_standing(const std::vector<Device *> &due);
    // For an answer from elsewhere than the device's address: when the
    // receive thread counted repeats of its last answer at its address
    // after this one came, notes them and this one as answers and says
    // true (the device stays); else its repeats there end, as with forget.
    bool stays_where_it_stood(Device *dev, const QHostAddress &from);
    // Notes the answers taken for the device; true when there were some.
    bool note_standing(Device *dev, const Receiver::StandingAnswers &got);
    quint64 device_serials = 0;

    // The receive queue has datagrams: on_packet now, or once RECEIVE_GATHER_MS
    // have passed since its last pass.
    void on_receive_ready();
    // Continues on_packet in the next pass of the event loop when its time slice
    // ran out, or when the gathering time is over.
    QTimer packet_timer;
    QElapsedTimer last_receive_pass;
    // A device the offline check could not judge yet, as answers that arrived
    // in time were still queued: checked again once the queue is read.
    bool offline_check_pending = false;
    RepeatSources repeat_sources;
    // A command reply for every online record at that address on that
    // network, its text for their open logs. Without msg (a repeat whose
    // text is not at hand) it does nothing and says false when a log is open.
    bool handle_reply(const QHostAddress &from, const QString &network, const QJsonObject *msg);
    void sort_list();
    void refresh_list_later();
    void refresh_list();
    void filter_rows(const std::vector<int> &rows);
    void update_prop_row(const std::string &path, SelectionTally &tally);

    // Sorting waits for the end of the pass of the event loop, so a batch of
    // answers costs one sort.
    QTimer list_timer;
    ListSortPacing sort_pacing;
    void release_list();
    // The selected devices while on_selection_changed runs, which changes none of what decides them.
    const std::vector<Device *> *selection_in_use = nullptr;
    // Rows refreshed since the search filter last ran; only they can have
    // changed their match.
    std::set<QString> filter_pending;
    void send_console_line(Device *dev, QLineEdit *line);
    void toggle_log_pause(Device *dev);
    void on_log_window_closed(Device *dev);
};

// Sets a socket up for the receive thread: the large buffer, and Qt's own
// read notifications off.
void prepare_receive_socket(QUdpSocket &socket);

// Appends text to the device's open log window; red for command traffic.
void append_log(Device *dev, bool red, const QString &text);
