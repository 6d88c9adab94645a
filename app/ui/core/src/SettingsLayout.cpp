/*
 * Gives permission states their labels, finds groups and rows in a settings pane, and condenses a
 * pane into a string. The lookups go through groups(), which picks the group blocks out of the
 * pane's mixed list. signature() walks all blocks in order and writes a tag and the fields of each
 * through the add() overloads, so panes equal in those fields give equal strings.
 */
#include "hushcaster/ui/SettingsLayout.h"

namespace hushcaster {

std::string_view pillLabel(PermissionStatus status)
{
    switch (status) {
    case PermissionStatus::granted: return "Granted";
    case PermissionStatus::denied: return "Denied";
    case PermissionStatus::pending: return "Not set";
    case PermissionStatus::unknown: return "Unknown";
    }
    // Reached only by a value outside the listed ones, and gives the function a result on every
    // path.
    return "Unknown";
}

// The pointers lead into blocks: they keep its order and become invalid when it is changed or the
// layout is destroyed.
std::vector<const GroupContent*> PaneLayout::groups() const
{
    std::vector<const GroupContent*> out;
    for (const auto& b : blocks)
        if (const auto* g = std::get_if<GroupContent>(&b))
            out.push_back(g);
    return out;
}

// Returns the first group with this title, or null when there is none.
const GroupContent* PaneLayout::group(std::string_view title) const
{
    for (const auto* g : groups())
        if (g->title == title)
            return g;
    return nullptr;
}

// Searches the groups in order and returns the first match. A later row with the same title, even
// in another group, cannot be reached this way.
const RowContent* PaneLayout::row(std::string_view title) const
{
    for (const auto* g : groups())
        for (const auto& r : g->rows)
            if (r.title == title)
                return &r;
    return nullptr;
}

namespace {

// The length in front keeps neighbouring strings apart: "ab", "c" gives "2:ab1:c" and "a", "bc"
// gives "1:a2:bc", where plain joining would give "abc" for both.
void add(std::string& out, std::string_view s)
{
    out += std::to_string(s.size());
    out += ':';
    out += s;
}
// A std::string converts equally well to a string_view and to an optional, so without this exact
// match such calls would be ambiguous.
void add(std::string& out, const std::string& s)
{
    add(out, std::string_view(s));
}
// A missing string is "-" and an empty one "0:", so the two stay distinct.
void add(std::string& out, const std::optional<std::string>& s)
{
    if (s)
        add(out, *s);
    else
        out += '-';
}
// The closing ";" keeps 1, 23 apart from 12, 3.
void add(std::string& out, long n)
{
    out += std::to_string(n);
    out += ';';
}

void add(std::string& out, const Control& control)
{
    // The tag is the variant's index as a letter, lower case for controls and upper case for
    // blocks. Reordering the alternatives changes the signatures.
    out += char('a' + control.index());
    std::visit(
        [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, SwitchControl>) {
                add(out, long(c.on));
                add(out, long(c.enabled));
            } else if constexpr (std::is_same_v<C, PickerControl>) {
                add(out, long(c.style));
                for (const auto& o : c.options) {
                    add(out, o.label);
                    add(out, o.value);
                }
                add(out, c.selected);
                // The cast drops fractions, so widths that differ only after the decimal point
                // look the same.
                add(out, long(c.width));
                add(out, long(c.enabled));
            } else if constexpr (std::is_same_v<C, ButtonControl>) {
                add(out, c.title);
                add(out, long(c.primary));
                add(out, long(c.enabled));
            } else if constexpr (std::is_same_v<C, PillControl>) {
                add(out, long(c.status));
            } else {
                add(out, c.symbol);
                add(out, long(c.disabled));
                add(out, long(c.tint));
            }
        },
        control);
}

} // namespace

// A field not written here can change without changing the signature, so new content fields need a
// line of their own.
std::string PaneLayout::signature() const
{
    std::string out;
    for (const auto& block : blocks) {
        out += char('A' + block.index());
        std::visit(
            [&](const auto& b) {
                using B = std::decay_t<decltype(b)>;
                if constexpr (std::is_same_v<B, HeaderContent>) {
                    add(out, b.title);
                    add(out, b.subtitle);
                } else if constexpr (std::is_same_v<B, GroupContent>) {
                    add(out, b.title);
                    for (const auto& r : b.rows) {
                        add(out, r.icon);
                        add(out, r.title);
                        add(out, r.subtitle);
                        add(out, long(r.last));
                        // Stored in whole hundredths: 0.5 becomes 50, and a smaller difference may
                        // be lost.
                        add(out, long(r.rightOpacity * 100));
                        for (const auto& c : r.right)
                            add(out, c);
                    }
                } else if constexpr (std::is_same_v<B, TextContent>) {
                    add(out, b.text);
                    add(out, long(b.style));
                    add(out, long(b.color));
                } else if constexpr (std::is_same_v<B, IdentityCardContent>) {
                    add(out, b.name);
                    add(out, b.versionLine);
                } else {
                    // The remaining kind of block is represented by its id alone; a change to
                    // anything else in it does not show.
                    add(out, b.id);
                }
            },
            block);
    }
    return out;
}

} // namespace hushcaster
