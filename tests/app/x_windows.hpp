#pragma once
// The top-level windows of an X display as another X client sees them: which are shown under a
// title, and destroying one of them behind its owner's back (XDestroyWindow).
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavro::test {

class XClient {
  public:
    explicit XClient(const std::string& display)
        : conn_(xcb_connect(display.c_str(), nullptr), &xcb_disconnect) {
        if (!conn_ || xcb_connection_has_error(conn_.get())) {
            throw std::runtime_error("cannot connect to X display " + display);
        }
        root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_.get())).data->root;
        netWmName_ = atom("_NET_WM_NAME");
        utf8_ = atom("UTF8_STRING");
    }

    // The shown top-level windows whose title is `title`.
    std::vector<xcb_window_t> Shown(const std::string& title) {
        std::vector<xcb_window_t> found;
        auto tree =
            reply(xcb_query_tree_reply(conn_.get(), xcb_query_tree(conn_.get(), root_), nullptr));
        if (!tree) return found;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        const int n = xcb_query_tree_children_length(tree.get());
        for (int i = 0; i < n; ++i) {
            auto attrs = reply(xcb_get_window_attributes_reply(
                conn_.get(), xcb_get_window_attributes(conn_.get(), children[i]), nullptr));
            if (!attrs || attrs->map_state != XCB_MAP_STATE_VIEWABLE) continue;
            if (titleOf(children[i]) == title) found.push_back(children[i]);
        }
        return found;
    }

    // Destroys a window of another client, as a misbehaving program or a window tool would.
    void Destroy(xcb_window_t window) {
        xcb_destroy_window(conn_.get(), window);
        xcb_flush(conn_.get());
    }

  private:
    template <class T>
    static std::unique_ptr<T, decltype(&std::free)> reply(T* r) {
        return {r, &std::free};
    }

    xcb_atom_t atom(const char* name) {
        auto r = reply(xcb_intern_atom_reply(
            conn_.get(),
            xcb_intern_atom(conn_.get(), 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr));
        return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    }

    std::string titleOf(xcb_window_t w) {
        auto r = reply(xcb_get_property_reply(
            conn_.get(), xcb_get_property(conn_.get(), 0, w, netWmName_, utf8_, 0, 1024), nullptr));
        if (!r) return {};
        return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                           static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
    }

    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> conn_;
    xcb_window_t root_ = 0;
    xcb_atom_t netWmName_ = 0;
    xcb_atom_t utf8_ = 0;
};

}  // namespace tavro::test
