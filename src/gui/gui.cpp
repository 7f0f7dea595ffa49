/*
 * Builds the main window: menus, the device list, the property panel, the EQ curve, the UDP
 * sockets and the receiver, and the timers that drive discovery, packet handling, refreshes and
 * cache saves. The constructor builds the widgets before restoring their saved state, and connects
 * the network combo before refresh_networks fills it, so the first selection reaches
 * on_network_changed. Closing writes the layout and search history to the settings, stops the
 * receiver, writes the device cache one last time and only then frees the device records. The
 * destructor frees whatever a close did not.
 */
#include "gui/gui.h"

#include "eq/curve_widget.h"
#include "eq/filter.h"
#include "gui/roles.h"
#include "gui/settings_file.h"
#include "model/device.h"
#include "protocol/packet.h"
#include "widgets/main_window_with_close_signal.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QSplitter>
#include <QStyle>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>

// A static std::function that defaults to system_interfaces; assigning another source changes the
// network list for every Gui.
std::function<InterfaceList()> Gui::interface_source = system_interfaces;

// settings is a reference into settings_store, which works only because members initialize in
// declaration order and the store is declared first.
Gui::Gui(QWidget *parent)
    : QMainWindow(parent), settings_store(open_settings_store()), settings(*settings_store)
{
    // The chosen window width is kept to size the splitter in build_panes.
    const int width = build_window_and_menus();
    locate_device_cache();
    build_device_list();
    // Logical pixels: the toolkit scales them to the screen, so times the
    // device pixel ratio would scale twice.
    tree->setIconSize(QSize(32, 32));
    start_network();
    QGridLayout *grid = build_panes(width);

    update_edit_buttons();
    make_prop_rows(grid);
    refresh_all_props();

    restore_settings();
    connect(search_combo, &QComboBox::currentTextChanged, this, &Gui::apply_search_filter);

    read_device_cache();
    set_up_timers();

    connect(network_combo, qOverload<int>(&QComboBox::currentIndexChanged), this, &Gui::on_network_changed);
    connect(network_combo, qOverload<int>(&QComboBox::activated), this, &Gui::remember_network);
    refresh_networks();

    rebuild_eq_curve();

    connect(&meter_timer, &QTimer::timeout, this, &Gui::on_meter_timer);
    meter_timer.start(METER_TICK_MS);
}

int Gui::build_window_and_menus()
{
    // A throwaway label gives the palette that widgets actually get. Window text brighter than the
    // window background means a dark theme, which picks the rows' black background in
    // build_property_panel.
    QLabel palette_probe;
    const QPalette pal = palette_probe.palette();
    dark_palette = pal.color(QPalette::WindowText).value() > pal.color(QPalette::Window).value();

    setWindowTitle(QCoreApplication::applicationName());

    const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
    // The width is 80% of the screen's available width, held within 600..2000: 1536 on a
    // 1920-pixel screen, 2000 on a 3840 one, 600 on a 640 one. The height is not clamped.
    const int width = std::clamp(int(0.8 * avail.width()), 600, 2000);
    const int height = int(0.8 * avail.height());
    resize(width, height);

    QMenu *file_menu = menuBar()->addMenu(QStringLiteral("&File"));
    QAction *exit_action = file_menu->addAction(QStringLiteral("E&xit"));
    exit_action->setShortcut(QKeySequence::Quit);
    exit_action->setMenuRole(QAction::QuitRole);
    // Through the window's close first: quitting at once would drop the
    // device cache's unsaved changes (up to its save delay) and the settings.
    connect(exit_action, &QAction::triggered, this, [this] {
        close();
        QCoreApplication::quit();
    });

    QMenu *device_menu = menuBar()->addMenu(QStringLiteral("&Device"));
    auto add_device_action = [&](const QString &text, const QKeySequence &keys, void (Gui::*slot)()) {
        QAction *a = device_menu->addAction(text);
        // An empty key sequence leaves the action without a shortcut, as for the last two actions
        // below.
        if (!keys.isEmpty())
            a->setShortcut(keys);
        connect(a, &QAction::triggered, this, slot);
    };
    add_device_action(QStringLiteral("&Delete entry"), QKeySequence(Qt::Key_Delete), &Gui::delete_selected_entries);
    add_device_action(QStringLiteral("Enable &logging"), QKeySequence(Qt::CTRL | Qt::Key_L), &Gui::open_log_windows);
    add_device_action(QStringLiteral("Pu&rge AES67 sessions"), QKeySequence(Qt::CTRL | Qt::Key_R),
                      &Gui::purge_sessions);
    add_device_action(QStringLiteral("Network info"), QKeySequence(), &Gui::show_network_info);
    add_device_action(QStringLiteral("Add dummy device"), QKeySequence(), &Gui::add_dummy_device);

    QMenu *help_menu = menuBar()->addMenu(QStringLiteral("&Help"));
    QAction *about = help_menu->addAction(QStringLiteral("About this software"));
    connect(about, &QAction::triggered, this, &Gui::show_about);
    return width;
}

// Puts devicecache.json in the settings file's directory and creates that directory. A path with
// no slash is taken whole as the directory.
void Gui::locate_device_cache()
{
    // Found without the store, which has no file when it keeps to memory.
    const QString settings_file = settings_file_path();
    const int slash = settings_file.lastIndexOf(QLatin1Char('/'));
    const QString settings_dir = slash < 0 ? settings_file : settings_file.left(slash);
    devicecache_path = settings_dir + QStringLiteral("/devicecache.json");
    QDir().mkpath(settings_dir);
}

void Gui::start_network()
{
    // Three sockets with address reuse, two on the device port and one on the second receive port.
    // Their descriptors go to the receiver in slots 0 to 2, and may_hold_object filters what it
    // takes in.
    iface_socket.bind(QHostAddress(), DEVICE_PORT, QUdpSocket::ReuseAddressHint);
    any_socket.bind(QHostAddress(), DEVICE_PORT, QUdpSocket::ReuseAddressHint);
    any_socket_7055.bind(QHostAddress(), SECOND_RECEIVE_PORT, QUdpSocket::ReuseAddressHint);
    int slot = 0;
    for (QUdpSocket *s : {&iface_socket, &any_socket, &any_socket_7055}) {
        prepare_receive_socket(*s);
        receiver.set_socket(slot++, s->socketDescriptor());
    }
    receiver.set_filter(may_hold_object);
    connect(&receiver, &Receiver::ready, this, &Gui::on_receive_ready);
    packet_timer.setSingleShot(true);
    connect(&packet_timer, &QTimer::timeout, this, &Gui::on_packet);
    receiver.start();

    // Connecting after start still catches the first timeout, because a timer fires only from the
    // event loop, which has not run yet.
    discovery_timer.setSingleShot(true);
    discovery_timer.start(DISCOVERY_FIRST_MS);
    connect(&discovery_timer, &QTimer::timeout, this, &Gui::send_discovery_packets);
}

QGridLayout *Gui::build_panes(int width)
{
    QWidget *top_bar = build_top_bar();

    // Left pane: the top bar over a vertical splitter holding the device list and, when shown, the
    // curve. The property panel sits to its right in a horizontal splitter.
    eq_splitter = new QSplitter(Qt::Vertical);
    auto *left_pane = new QWidget;
    auto *left_layout = new QVBoxLayout(left_pane);
    left_layout->addWidget(top_bar);
    left_layout->addWidget(eq_splitter, 2);
    property_splitter = new QSplitter(Qt::Horizontal);
    property_splitter->addWidget(left_pane);
    eq_splitter->addWidget(tree);
    props_panel = new QWidget(property_splitter);
    property_splitter->addWidget(props_panel);
    QGridLayout *grid = build_property_panel();

    // Made for the DSP products; placed in no layout (see set_curve_visible).
    curve = new CurveWidget;
    connect(curve, &CurveWidget::on_filter_edited, this, &Gui::on_curve_filter_edited);

    // A 70/30 split of the window width: for 1536, 1075 and 461.
    property_splitter->setSizes({int(0.7 * width), width - int(0.7 * width)});
    // Equal sizes give the list and the curve equal shares of the height.
    eq_splitter->setSizes({2147483647, 2147483647});
    setCentralWidget(property_splitter);
    return grid;
}

QWidget *Gui::build_top_bar()
{
    auto *top_bar = new QWidget;
    auto *top_layout = new QHBoxLayout(top_bar);
    top_layout->setSpacing(0);
    identify_button = new QPushButton(QStringLiteral("Identify"));
    identify_button->setEnabled(false);
    connect(identify_button, &QPushButton::clicked, this, &Gui::identify);
    top_layout->addWidget(identify_button);
    top_layout->addStretch(1);
    network_combo = new QComboBox;
    top_layout->addWidget(network_combo);
    top_layout->addStretch(1);
    search_combo = new QComboBox;
    search_combo->setEditable(true);
    search_combo->lineEdit()->setPlaceholderText(QStringLiteral("🔍 Search"));
    auto *return_key = new QShortcut(QKeySequence(Qt::Key_Return), search_combo);
    connect(return_key, &QShortcut::activated, this, &Gui::on_search_entered);
    top_layout->addWidget(search_combo, 3);
    return top_bar;
}

QGridLayout *Gui::build_property_panel()
{
    auto *panel_layout = new QVBoxLayout(props_panel);
    auto *header = new QHBoxLayout;
    header->addWidget(new QLabel(QStringLiteral("<b>Properties")));
    edit_button = new QPushButton(QStringLiteral("Edit"));
    cancel_button = new QToolButton;
    cancel_button->setIcon(style()->standardIcon(QStyle::SP_DialogCancelButton));
    cancel_button->setToolTip(QStringLiteral("Cancel"));
    confirm_button = new QToolButton;
    confirm_button->setIcon(style()->standardIcon(QStyle::SP_DialogApplyButton));
    confirm_button->setToolTip(QStringLiteral("Confirm"));
    header->addWidget(edit_button);
    header->addWidget(cancel_button);
    header->addWidget(confirm_button);
    connect(edit_button, &QPushButton::clicked, this, &Gui::on_edit_clicked);
    connect(cancel_button, &QToolButton::clicked, this, &Gui::on_cancel_clicked);
    connect(confirm_button, &QToolButton::clicked, this, &Gui::on_confirm_clicked);
    panel_layout->addLayout(header);
    props_scroll = new QScrollArea;
    props_scroll->setWidgetResizable(true);
    auto *rows_widget = new QWidget;
    // The object name lets the #backw selector colour only this widget, not the row widgets inside
    // it.
    rows_widget->setObjectName(QStringLiteral("backw"));
    auto *grid = new QGridLayout(rows_widget);
    grid->setVerticalSpacing(0);
    rows_widget->setStyleSheet(dark_palette ? QStringLiteral("#backw { background-color: black; }")
                                            : QStringLiteral("#backw { background-color: white; }"));
    props_scroll->setWidget(rows_widget);
    panel_layout->addWidget(props_scroll);
    return grid;
}

void Gui::set_up_timers()
{
    // With a zero interval, the slot runs on the next pass of the event loop, after the current
    // event has been handled.
    eq_timer.setSingleShot(true);
    eq_timer.setInterval(0);
    connect(&eq_timer, &QTimer::timeout, this, &Gui::refresh_eq);
    panel_timer.setSingleShot(true);
    panel_timer.setInterval(0);
    connect(&panel_timer, &QTimer::timeout, this, &Gui::refresh_dirty_props);
    upload_start_timer.setSingleShot(true);
    connect(&upload_start_timer, &QTimer::timeout, this, &Gui::start_uploads_slice);
    search_timer.setSingleShot(true);
    search_timer.setInterval(0);
    connect(&search_timer, &QTimer::timeout, this, &Gui::apply_search_filter);
    cache_timer.setSingleShot(true);
    cache_timer.setInterval(CACHE_SAVE_MS);
    connect(&cache_timer, &QTimer::timeout, this, &Gui::on_cache_timer);
}

// The receiver is stopped before any record or socket goes away.
Gui::~Gui()
{
    receiver.stop();
    // Records still here when "Exit" skipped the close handling.
    free_devices();
    release_list();
    for (auto &entry : props)
        delete entry.second;
    // The curve may have no parent, because set_curve_visible removes it, so no widget deletes it.
    // Deleting it while it sits in the splitter also takes it out of the splitter.
    delete curve;
}

// The selection model is disconnected first, so no selection signal reaches this Gui while the
// model is removed.
void Gui::release_list()
{
    // The list's sort leaves its items in place, so freeing the model finds
    // each where its hint says (DeviceListModel).
    disconnect(tree->selectionModel(), nullptr, this, nullptr);
    tree->setModel(nullptr);
}

// Deletes every record, then clears the address maps, the receiver's standing entries, the meter,
// identify and upload state and the model's rows, so that no table keeps a freed Device.
void Gui::free_devices()
{
    for (auto &entry : devices)
        delete entry.second;
    devices.clear();
    device_addresses.clear();
    repeat_sources.clear();
    receiver.forget_standing();
    ticking_meters.clear();
    identify_members.clear();
    identify_online = 0;
    upload_starts.clear();
    upload_start_timer.stop();
    model.forget_rows();
    filter_pending.clear();
}

void Gui::restore_settings()
{
    restoreGeometry(settings.value(QStringLiteral("geometry")).toByteArray());
    restoreState(settings.value(QStringLiteral("windowState")).toByteArray(), 0);
    property_splitter->restoreState(settings.value(QStringLiteral("property_splitter")).toByteArray());
    eq_splitter->restoreState(settings.value(QStringLiteral("eq_splitter")).toByteArray());
    const int sort_order = settings.value(QStringLiteral("sort_order")).toInt();
    const int sort_column = settings.value(QStringLiteral("sort_column")).toInt();
    // A stored 1 means descending; anything else, including a missing key, means ascending.
    tree->sortByColumn(sort_column, sort_order == 1 ? Qt::DescendingOrder : Qt::AscendingOrder);
    const QString history_key = QStringLiteral("search_history");
    const QStringList history = settings.value(history_key).toStringList();
    // What the history keeps, however long the stored list: the rest would
    // cost a combo item each, and is not written back either.
    search_combo->addItems(history.mid(0, SEARCH_HISTORY_MAX));
    if (history.size() > SEARCH_HISTORY_MAX)
        settings.setValue(history_key, QStringList(history.mid(0, SEARCH_HISTORY_MAX)));
    search_combo->setCurrentIndex(-1);
    // column_info is the column names joined by ':'. A saved header state is restored only when
    // the saved names match, so a changed set of columns starts from the defaults.
    column_info = column_names.join(QLatin1Char(':'));
    if (settings.value(QStringLiteral("column_info")).toString() == column_info) {
        tree->header()->restoreState(settings.value(QStringLiteral("list_state")).toByteArray());
        // The state brings its own widths and sizing modes; the view sizes
        // the columns to their contents again.
        tree->header()->setSectionResizeMode(QHeaderView::Fixed);
        tree->header()->setStretchLastSection(false);
        tree->fit_columns_later();
    }
}

void Gui::closeEvent(QCloseEvent *event)
{
    event->accept();
    settings.setValue(QStringLiteral("geometry"), saveGeometry());
    settings.setValue(QStringLiteral("windowState"), saveState(0));
    settings.setValue(QStringLiteral("property_splitter"), property_splitter->saveState());
    settings.setValue(QStringLiteral("eq_splitter"), eq_splitter->saveState());
    settings.setValue(QStringLiteral("list_state"), tree->header()->saveState());
    settings.setValue(QStringLiteral("column_info"), column_info);
    // The history is the combo's items, written back whole.
    QStringList history;
    for (int i = 0; i < search_combo->count(); i++)
        history << search_combo->itemText(i);
    settings.setValue(QStringLiteral("search_history"), history);
    // Gone from the screen before the waits for the threads and the disk below.
    hide();
    // No datagram is handled once the window closes; the thread ends before
    // the records go.
    receiver.stop();
    packet_timer.stop();
    // Cached devices not listed yet stay in the file all the same.
    cache_listing.stop();
    // On disk, with everything, before the window goes: the last write, so
    // that no save started later replaces it with what is left once the
    // records are freed. A save under way is waited for; the same document
    // is not written twice.
    cache_timer.stop();
    cache_writer.write_last(devicecache_path, cache_snapshot());
    cache_listing.release();
    // The log windows outlive this close until the event loop ends; closed
    // now, their handlers never reach the records freed below.
    for (auto &entry : devices) {
        if (entry.second->log_window)
            entry.second->log_window->close();
    }
    // The destructor's own call then finds empty tables.
    free_devices();
}

// Connected to activated, which fires on the user's choice and not on index changes made by code.
// An empty text is never stored.
void Gui::remember_network(int)
{
    const QString text = network_combo->currentText();
    if (!text.isEmpty())
        settings.setValue(QStringLiteral("current_network"), text);
}

void Gui::show_about()
{
    auto *dialog = new QDialog(this);
    dialog->setWindowTitle(QStringLiteral("About ") + QCoreApplication::applicationName());
    auto *layout = new QGridLayout(dialog);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    auto *label = new QLabel(QCoreApplication::applicationName() + QStringLiteral("<br>Version ") +
                             QCoreApplication::applicationVersion() +
                             QStringLiteral("<br>This program uses Qt, licensed under the GNU LGPL version 3."));
    label->setAlignment(Qt::AlignHCenter);
    layout->addWidget(label, 0, 0, 1, -1);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
    connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    layout->addWidget(buttons, 1, 0, 1, -1);
    // Modal. The dialog is deleted only after exec has returned.
    dialog->exec();
    dialog->deleteLater();
}
