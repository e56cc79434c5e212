#include "style_sheet.h"

namespace {

// The first rules are the window's original look and stand unchanged; those after them
// draw the sub-controls and widgets that those leave to the platform style.
const char* const Sheet =
    "QWidget{background:#0e191d;color:#e7f3f0;font-family:'DejaVu Sans';font-size:13px;}"
    "QLabel#muted{color:#7e999e;}"
    "QLabel#brand{font-size:23px;font-weight:700;letter-spacing:1px;}"
    "QComboBox,QLineEdit,QSpinBox,QPlainTextEdit{background:#14272c;border:1px solid #294047;"
    "border-radius:9px;padding:10px;selection-background-color:#287d73;}"
    "QPushButton{border:1px solid #294047;border-radius:9px;padding:9px 14px;background:#14272c;}"
    "QPushButton:hover{background:#1c373c;}"
    "QPushButton:disabled{color:#567075;}"
    "QPushButton:focus{border-color:#46e5cf;}"
    "QDialogButtonBox QPushButton{min-width:76px;}"
    "QScrollBar{background:#14272c;width:8px;}"
    // The sub-controls below are drawn by the style sheet as well: left to
    // the platform style under the rules above, the spin box's arrows come
    // out as dark slivers, a scroll bar as empty boxes and the drop-down
    // list with white bands above and below its entries.
    "QSpinBox{padding-right:30px;}"
    "QSpinBox::up-button,QSpinBox::down-button{subcontrol-origin:border;width:26px;background:#1c373c;"
    "border-left:1px solid #294047;}"
    "QSpinBox::up-button{subcontrol-position:top right;border-top-right-radius:9px;}"
    "QSpinBox::down-button{subcontrol-position:bottom right;border-bottom-right-radius:9px;"
    "border-top:1px solid #294047;}"
    "QSpinBox::up-button:hover,QSpinBox::down-button:hover{background:#24474d;}"
    "QSpinBox::up-arrow{image:url(:/quorvane/arrow-up.png);width:10px;height:6px;}"
    "QSpinBox::down-arrow{image:url(:/quorvane/arrow-down.png);width:10px;height:6px;}"
    "QSpinBox::up-arrow:off,QSpinBox::up-arrow:disabled{image:url(:/quorvane/arrow-up-off.png);}"
    "QSpinBox::down-arrow:off,QSpinBox::down-arrow:disabled{image:url(:/quorvane/arrow-down-off.png);}"
    "QScrollBar:vertical{width:8px;margin:0;border:none;}"
    "QScrollBar:horizontal{height:8px;margin:0;border:none;}"
    "QScrollBar::handle{background:#3d6168;border-radius:4px;}"
    "QScrollBar::handle:vertical{min-height:24px;}"
    "QScrollBar::handle:horizontal{min-width:24px;}"
    "QScrollBar::handle:hover{background:#52decb;}"
    "QScrollBar::add-line,QScrollBar::sub-line{width:0px;height:0px;border:none;background:none;"
    "subcontrol-origin:margin;}"
    "QScrollBar::add-page,QScrollBar::sub-page{background:none;}"
    "QScrollBar::up-arrow,QScrollBar::down-arrow,QScrollBar::left-arrow,QScrollBar::right-arrow{width:0px;"
    "height:0px;border:none;background:none;}"
    "QComboBox QAbstractItemView{background:#14272c;border:1px solid #294047;outline:0;"
    "selection-background-color:#287d73;selection-color:#e7f3f0;}"
    "QComboBox QAbstractItemView::item{min-height:30px;padding:0 10px;}"
    "QComboBox{combobox-popup:0;}"
    // Where the keyboard focus is must be seen on every field, as it is on
    // the buttons.
    "QComboBox:focus,QLineEdit:focus,QSpinBox:focus,QPlainTextEdit:focus{border-color:#46e5cf;}"
    // Menus are a layer over the window: a frame and a field's background
    // set them apart from what they cover, and the entry under the pointer
    // or the keyboard is lit, as in the desktop's own menus. Without these
    // rules the window's background rule leaves a menu without a frame or
    // a highlight, and an unticked entry without any mark.
    "QMenu{background:#14272c;border:1px solid #3d6168;padding:5px 0;}"
    "QMenu::item{padding:7px 24px 7px 12px;background:transparent;}"
    "QMenu::item:selected{background:#287d73;color:#ffffff;}"
    "QMenu::item:disabled{color:#567075;}"
    "QMenu::item:disabled:selected{background:#1c373c;}"
    "QMenu::separator{height:1px;background:#294047;margin:5px 10px;}"
    "QMenu::icon{padding-left:10px;}"
    "QMenu::indicator{width:16px;height:16px;padding-left:10px;}"
    "QMenu::indicator:non-exclusive:unchecked{image:url(:/quorvane/check-off.png);}"
    "QMenu::indicator:non-exclusive:checked{image:url(:/quorvane/check-on.png);}"
    // A check box shows its box in both states, and where the keyboard is,
    // on the dark background.
    "QCheckBox{spacing:9px;}"
    "QCheckBox::indicator{width:16px;height:16px;}"
    "QCheckBox::indicator:unchecked{image:url(:/quorvane/check-off.png);}"
    "QCheckBox::indicator:checked{image:url(:/quorvane/check-on.png);}"
    "QCheckBox::indicator:unchecked:hover,QCheckBox::indicator:unchecked:focus{"
    "image:url(:/quorvane/check-off-focus.png);}"
    "QCheckBox::indicator:checked:hover,QCheckBox::indicator:checked:focus{image:url(:/quorvane/check-on-focus.png);}"
    "QCheckBox::indicator:unchecked:disabled{image:url(:/quorvane/check-off-disabled.png);}"
    "QCheckBox::indicator:checked:disabled{image:url(:/quorvane/check-on-disabled.png);}"
    "QCheckBox:disabled{color:#567075;}";

} // namespace

// The images of the style sheet are built into the client's static library,
// whose resource registration runs only when something refers to it.
static void initImages()
{
    Q_INIT_RESOURCE(images);
}

QString look::styleSheet()
{
    initImages();
    return QString::fromLatin1(Sheet);
}
