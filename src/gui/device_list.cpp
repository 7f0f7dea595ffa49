#include "gui/gui.h"

#include "firmware/tftp_uploader.h"
#include "gui/roles.h"
#include "gui/status_text.h"
#include "model/check.h"
#include "model/device.h"
#include "model/json_values.h"
#include "widgets/main_window_with_close_signal.h"
#include "widgets/meter_paint.h"

#include <QAction>
#include <QHeaderView>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeView>

#include <algorithm>



void Gui::build_device_list()
{
    model.setSortRole(ROLE_SORT);
    tree = new ContentSizedTreeView(this);
    tree->setModel(&model);
    connect(&model, &DeviceListModel::rows_permuted, tree, &ContentSizedTreeView::rows_permuted);
    tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tree->setSelectionBehavior(QAbstractItemView::SelectRows);
    tree->setUniformRowHeights(true);
    tree->setSortingEnabled(true);
    tree->setIndentation(0);
    tree->setStyleSheet(dark_palette ? QStringLiteral("QTreeView { selection-background-color: #005499; }")
                                     : QStringLiteral("QTreeView { selection-background-color: #cce8ff; }"));
    tree->header()->setContextMenuPolicy(Qt::CustomContextMenu);
    // The view sizes every column to its contents itself (a stretched last
    // section would cut the status texts off at the list's right edge).
    connect(tree->header(), &QHeaderView::customContextMenuRequested, this, &Gui::show_column_menu);
    list_timer.setSingleShot(true);
    connect(&list_timer, &QTimer::timeout, this, &Gui::refresh_list);
    column_menu = new QMenu(this);

    for (const std::string &path : property_paths) {
        for (const ProductDesc &p : product_table) {
            auto it = p.descs.find(path);
            if (it != p.descs.end() && it->second.type != PROP_DUMMY) {
                add_column(it->second.caption, path);
                break;
            }
        }
    }
    add_column("IP", "ip");
    add_column("Status", "status");
    model.setColumnCount(column_names.size());
    model.setHorizontalHeaderLabels(column_names);

    for (int c = 0; c < column_names.size(); c++)
        tree->setColumnHidden(c, true);
    for (const char *caption : {"Product", "Name", "Location", "Metering", "IP", "AES67 Clock Status", "Status"}) {
        const int c = column_names.indexOf(QString::fromUtf8(caption));
        if (c >= 0)
            tree->setColumnHidden(c, false);
    }
    // The tables define no "meter" path, so this finds none in this build.
    auto meter_col = std::find(column_ids.begin(), column_ids.end(), "meter");
    if (meter_col != column_ids.end())
        tree->setItemDelegateForColumn(int(meter_col - column_ids.begin()),
                                       new MeterItemDelegate(tree, ROLE_ICON_METER, this));

    tree->setItemDelegate(&highlight_delegate);
    connect(tree->selectionModel(), &QItemSelectionModel::selectionChanged, this, &Gui::on_selection_changed);
}

void Gui::add_column(const std::string &caption, const std::string &id)
{
    const unsigned k = unsigned(column_actions.size());
    column_names << QString::fromStdString(caption);
    column_ids.push_back(id);
    auto *action = new QAction(QString::fromStdString(caption), this);
    action->setCheckable(true);
    connect(action, &QAction::toggled, this, [this, k](bool) { toggle_column(k); });
    column_actions.push_back(action);
    TARNIX_CHECK(size_t(column_names.size()) == column_actions.size());
    TARNIX_CHECK(size_t(column_names.size()) == column_ids.size());
    column_menu->addAction(action);
}

int Gui::find_device_row(Device *dev)
{
    return model.row_of(dev->device_id);
}

Device *Gui::device_for_index(const QModelIndex &index)
{
    if (!index.isValid() || index.row() < 0 || index.column() < 0 || !index.model())
        return nullptr;
    const QString id = index.model()->index(index.row(), 0).data(ROLE_DEVICE_ID).toString();
    auto it = devices.find(id);
    return it == devices.end() ? nullptr : it->second;
}

std::vector<Device *> Gui::selected_devices()
{
    if (selection_in_use)
        return *selection_in_use;
    selection_walks++;
    // What selectedRows(0) gives, in its order, without testing every cell of
    // every selected row.
    std::vector<Device *> list;
    const QItemSelection selection = tree->selectionModel()->selection();
    std::vector<bool> seen(size_t(model.rowCount()));
    for (const QItemSelectionRange &range : selection) {
        if (range.parent().isValid())
            continue;
        const bool whole_rows = range.left() == 0 && range.right() == model.columnCount() - 1;
        for (int r = range.top(); r <= range.bottom(); r++) {
            if (r < 0 || size_t(r) >= seen.size() || seen[size_t(r)])
                continue;
            seen[size_t(r)] = true;
            if (!whole_rows && !tree->selectionModel()->isRowSelected(r, QModelIndex()))
                continue;
            if (tree->isRowHidden(r, QModelIndex()))
                continue;
            if (Device *dev = device_for_index(model.index(r, 0)))
                list.push_back(dev);
        }
    }
    return list;
}

bool Gui::is_device_selected(Device *dev)
{
    const int row = find_device_row(dev);
    if (row < 0)
        return false;
    return tree->selectionModel()->isSelected(model.index(row, 0));
}

// Items of hidden columns are made when first set.
QStandardItem *Gui::row_cell(RowUpdate &r, int c)
{
    if (!r.new_items.isEmpty()) {
        if (!r.new_items[c])
            r.new_items[c] = new DeviceListItem;
        return r.new_items[c];
    }
    QStandardItem *item = model.item(r.row, c);
    if (!item) {
        item = new DeviceListItem;
        model.setItem(r.row, c, item);
    }
    return item;
}

// Only what differs is set: every set signals a change to the views.
void Gui::set_row_cell(RowUpdate &r, int c, const QString &text, QVariant sort)
{
    QStandardItem *item = row_cell(r, c);
    if (item->text() != text)
        item->setText(text);
    if (!sort.isValid())
        sort = text;
    const QVariant old_sort = item->data(ROLE_SORT);
    if (old_sort != sort) {
        if (c == r.sort_section)
            r.resort = true;
        item->setData(sort, ROLE_SORT);
    }
}

void Gui::update_device_row(Device *dev)
{
    RowUpdate r;
    r.row = find_device_row(dev);
    r.sort_section = tree->header()->sortIndicatorSection();
    if (r.row < 0)
        make_row_items(dev, r);

    // An offline device cannot be waiting for a reply.
    if (!dev->online) {
        dev->broken_net = false;
        dev->awaiting_reply = false;
    }
    fill_row_cells(dev, r);
    if (!r.new_items.isEmpty()) {
        r.row = model.rowCount();
        model.appendRow(r.new_items);
        model.appended(dev->device_id, r.row);
    }
    queue_row_filter_and_sort(dev, r);
    update_device_views(dev);
    follow_identify(dev);
}

void Gui::make_row_items(Device *dev, RowUpdate &r)
{
    // Only the cells that are shown (and the one sorted by) get an item
    // now; a hidden column's are made when it is shown. Sixty items a
    // row would cost thousands of devices most of their memory.
    for (int c = 0; c < model.columnCount(); c++) {
        const bool shown = c == 0 || c == r.sort_section || !tree->isColumnHidden(c);
        r.new_items << (shown ? new DeviceListItem : nullptr);
    }
    r.new_items.front()->setData(dev->device_id, ROLE_DEVICE_ID);
    r.resort = true;
    r.new_row = true;
}

void Gui::fill_row_cells(Device *dev, RowUpdate &r)
{
    const QString status = status_text(*dev);
    const ProductDesc &product = device_product(dev);
    for (int c = 0; c < int(column_ids.size()); c++) {
        if (tree->isColumnHidden(c))
            continue;
        const std::string &id = column_ids[size_t(c)];
        if (id == "product_id") {
            set_row_cell(r, c, QString::fromStdString(product.name), QVariant(product_sort_key(*dev)));
            QStandardItem *item = row_cell(r, c);
            const QString icon = QString::fromStdString(product.icon);
            if (item->data(ROLE_ICON_METER) != QVariant(icon)) {
                item->setData(icon, ROLE_ICON_METER);
                item->setIcon(product_icon(icon));
            }
        } else if (id == "status") {
            set_row_cell(r, c, status, QVariant());
        } else if (id == "ip") {
            set_row_cell(r, c, dev->address.isNull() ? QString() : dev->address.toString(), QVariant());
        } else if (id == "meter") {
            const QVariant meter = QVariant::fromValue(&dev->meter);
            if (row_cell(r, c)->data(ROLE_ICON_METER) != meter)
                row_cell(r, c)->setData(meter, ROLE_ICON_METER);
        } else {
            set_value_cell(dev, r, c, id);
        }
    }
}

void Gui::set_value_cell(Device *dev, RowUpdate &r, int c, const std::string &id)
{
    const PropertyDesc *d = dev->descs.find(id);
    auto v = dev->values.find(id);
    if (!d || v == dev->values.end())
        return;
    QString text;
    QIcon icon;
    if (id == "dsp/preset") {
        // Its choices depend on the device's other values.
        PropertyDesc desc = *d;
        update_dynamic_choices(desc, device_lookup(dev));
        format_value(desc, v->second, true, &text, &icon);
    } else {
        format_value(*d, v->second, true, &text, &icon);
    }
    set_row_cell(r, c, text, QVariant());
    // Setting an icon always signals a change (icons do not compare).
    QStandardItem *item = row_cell(r, c);
    const QVariant decoration = item->data(Qt::DecorationRole);
    if (decoration.userType() != QMetaType::QIcon || !decoration.value<QIcon>().isNull())
        item->setIcon(QIcon());
}

void Gui::queue_row_filter_and_sort(Device *dev, const RowUpdate &r)
{
    // No row is hidden while nothing is searched for, and a new search text
    // filters every row.
    if (!highlight_delegate.filter.isEmpty())
        filter_pending.insert(dev->device_id);
    if (r.resort) {
        sort_pacing.want(r.new_row);
        refresh_list_later();
    }
}

void Gui::update_device_views(Device *dev)
{
    if (dev->log_view) {
        QString title = QStringLiteral("Firmware log (") +
                        QString::fromStdString(find_product(dev->values["product_id"].toInt()).name) +
                        QStringLiteral(" at ") + dev->address.toString() + QStringLiteral(" '") +
                        dev->values["ui/name"].toString() + QStringLiteral("')");
        if (dev->log_paused)
            title += QStringLiteral(" [PAUSED]");
        dev->log_window->setWindowTitle(title);
    }
    if (!dev->online && !dev->meter.levels.empty()) {
        dev->meter.clear();
        ticking_meters.insert(dev);
    }
}

void Gui::follow_identify(Device *dev)
{
    // Identify follows a selected device coming online or going offline.
    auto member = identify_members.find(dev);
    if (member != identify_members.end() && member->second != dev->online) {
        member->second = dev->online;
        if (dev->online)
            identify_online++;
        else
            identify_online--;
        identify_button->setEnabled(identify_online > 0);
    }
}

void Gui::refresh_list_later()
{
    if (!list_timer.isActive())
        list_timer.start(0);
}

void Gui::refresh_list()
{
    if (!sort_pacing.wanted())
        return;
    // A sort costs the whole list: none until the cached devices are listed
    // (that ends with one), and while a burst of answers is still being read,
    // at most one every SORT_BURST_INTERVAL_MS, or four times as long as the
    // last one took (up to a second); the last comes when it ends. New rows
    // wait so between bursts too (see ListSortPacing).
    if (cache_loading())
        return;
    if (const qint64 wait = sort_pacing.wait_ms(packet_timer.isActive())) {
        list_timer.start(int(wait));
        return;
    }
    sort_pacing.sort([this] { sort_list(); });
}

void Gui::sort_list()
{
    QHeaderView *header = tree->header();
    const int section = header->sortIndicatorSection();
    const Qt::SortOrder order = header->sortIndicatorOrder();
    // The indicator already shows this order: only what changed is sorted in.
    model.sort_changes(section, order);
}

PropLookup Gui::device_lookup(Device *dev)
{
    return [dev](const std::string &path) {
        PropValue pv;
        const PropertyDesc *d = dev->descs.find(path);
        auto v = dev->values.find(path);
        if (d && v != dev->values.end()) {
            pv.desc = *d;
            pv.value = v->second;
        }
        return pv;
    };
}

void Gui::on_selection_changed()
{
    set_editing(false);
    show_selection();
}

void Gui::show_selection()
{
    // Nothing below changes the selection, the rows or the filter, so the
    // selected devices are gathered once for all the passes that ask.
    const std::vector<Device *> selected = selected_devices();
    const std::vector<Device *> *outer = selection_in_use;
    selection_in_use = &selected;
    struct Restore {
        Gui *gui;
        const std::vector<Device *> *outer;
        ~Restore() { gui->selection_in_use = outer; }
    } restore{this, outer};
    // The second pass settles the rows that depend on rows after them; only
    // those can come out differently.
    refresh_all_props();
    refresh_dirty_props();
    update_edit_buttons();
    refresh_eq();
    update_identify_button();
}

void Gui::update_identify_button()
{
    identify_members.clear();
    identify_online = 0;
    for (Device *dev : selected_devices()) {
        identify_members[dev] = dev->online;
        identify_online += dev->online ? 1 : 0;
    }
    identify_button->setEnabled(identify_online > 0);
}

void Gui::show_column_menu(const QPoint &pos)
{
    for (size_t k = 0; k < column_actions.size(); k++)
        column_actions[k]->setChecked(!tree->isColumnHidden(int(k)));
    column_menu->exec(tree->header()->mapToGlobal(pos));
}

void Gui::toggle_column(unsigned index)
{
    TARNIX_CHECK(index < column_actions.size());
    const bool visible = !tree->isColumnHidden(int(index));
    const bool checked = column_actions[index]->isChecked();
    if (visible == checked)
        return;
    tree->setColumnHidden(int(index), !checked);
    for (auto &entry : devices)
        update_device_row(entry.second);
}

QIcon Gui::product_icon(const QString &name)
{
    auto it = icon_cache.find(name);
    if (it != icon_cache.end())
        return it->second;
    QIcon icon;
    icon.addFile(name);
    icon_cache[name] = icon;
    return icon;
}

void Gui::delete_selected_entries()
{
    const std::vector<Device *> list = selected_devices();
    if (list.empty())
        return;
    set_editing(false);
    refresh_all_props();
    // Rows are removed from the bottom up, so the rows found first stay valid.
    std::vector<std::pair<int, Device *>> doomed;
    QStringList updating;
    for (Device *dev : list) {
        // Its setup assistant still works on the record.
        if (dev->deppen_ass)
            continue;
        // Cutting the upload would leave the device with part of an image
        // and the user without a word of it.
        if (dev->uploader) {
            updating << (dev->address.isNull() ? dev->device_id : dev->address.toString());
            continue;
        }
        doomed.emplace_back(find_device_row(dev), dev);
    }
    std::sort(doomed.begin(), doomed.end(),
              [](const auto &a, const auto &b) { return a.first > b.first; });
    for (const auto &entry : doomed) {
        Device *dev = entry.second;
        if (entry.first >= 0)
            model.removeRow(entry.first);
        model.forget_row(dev->device_id);
        filter_pending.erase(dev->device_id);
        devices.erase(dev->device_id);
        device_addresses.remove(dev, dev->address);
        repeat_sources.clear();
        take_standing(dev, true);
        ticking_meters.erase(dev);
        auto member = identify_members.find(dev);
        if (member != identify_members.end()) {
            identify_online -= member->second ? 1 : 0;
            identify_members.erase(member);
        }
        delete dev->uploader;
        delete dev->log_window;
        delete dev;
    }
    identify_button->setEnabled(identify_online > 0);
    save_device_cache();
    if (!updating.isEmpty())
        QMessageBox::information(this, QStringLiteral("Delete entry"),
                                 QStringLiteral("Not deleted while its firmware update runs:\n") +
                                     updating.join(QLatin1Char('\n')));
}
