#pragma once

#include <functional>
#include <memory>

#include "platform/ui/VBM5BaseViewController.h"
#include "platform/ui/VBM5BaseWindowController.h"

// One child view of the main window's content and what the side bar asks of it.
struct VBM5ContentPane {
    std::shared_ptr<VBM5BaseViewController> controller;
    // Switches the browser's context menus on or off (setupMouseRightMenuShow); empty for a
    // view without them (the transfer list).
    std::function<void(bool show)> setupMouseRightMenuShow;
};

// A pane of a view controller; its setupMouseRightMenuShow(bool), when it has one, becomes the
// pane's switch.
template <class T>
VBM5ContentPane contentPane(std::shared_ptr<T> vc) {
    VBM5ContentPane pane;
    pane.controller = vc;
    if constexpr (requires(T & t) { t.setupMouseRightMenuShow(true); }) {
        std::weak_ptr<T> weak = vc;
        pane.setupMouseRightMenuShow = [weak](bool show) {
            if (auto v = weak.lock()) {
                v->setupMouseRightMenuShow(show);
            }
        };
    }
    return pane;
}

// Where the main window gets the views and windows that other pieces of work build: each is
// plugged in by one line of VBM5ViewFactory.cpp. Every call makes a new controller. Main thread
// only.
namespace VBM5ViewFactory {

// The content's three views (side bar: 我的空间, 传输列表, 共享空间).
VBM5ContentPane mySpace();
VBM5ContentPane transmitList();
VBM5ContentPane shareSpace();
// The backup layer's folder list window (side bar: 自动备份).
std::shared_ptr<VBM5BaseWindowController> autoBackupWindow();

// The main window's child windows (its menus and the dock menu).
std::shared_ptr<VBM5BaseWindowController> deviceInfoWindow();       // 设备信息
std::shared_ptr<VBM5BaseWindowController> modifySecretWindow();     // 修改密码
std::shared_ptr<VBM5BaseWindowController> aboutWindow();            // 关于
std::shared_ptr<VBM5BaseWindowController> basicSetWindow();         // 基本设置
std::shared_ptr<VBM5BaseWindowController> paramSetWindow();         // 参数设置
std::shared_ptr<VBM5BaseWindowController> opinionFeedbackWindow();  // 意见反馈

}  // namespace VBM5ViewFactory
