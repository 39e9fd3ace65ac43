#pragma once
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <vector>

namespace tarvendo::test {

// Answers the modal boxes and dialogs a handler opens, as a user would, and
// records what each message box said.
class ModalCatcher {
public:
    struct Box {
        QString title;
        QString text;
        QMessageBox::Icon icon;
        QStringList buttons; // their texts, as shown
    };
    std::vector<Box> boxes;
    // Called with each modal widget that is not a message box (file dialogs).
    std::function<void(QWidget*)> onDialog;
    // Which button a question box gets.
    QMessageBox::StandardButton answer = QMessageBox::Ok;
    // Called when a message box appears, before it is answered.
    std::function<void(const Box&)> onBox;

    ModalCatcher()
    {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
        m_timer.start();
    }

private:
    void poll()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || modal == m_handled)
            return;
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            m_handled = modal;
            QStringList buttons;
            for (QAbstractButton* b : box->buttons())
                buttons << b->text();
            boxes.push_back({box->windowTitle(), box->text(), box->icon(), buttons});
            if (onBox)
                onBox(boxes.back());
            QAbstractButton* button = box->button(answer);
            if (!button)
                button = box->buttons().value(0);
            button->click();
        } else if (onDialog) {
            // Asked again on every poll until it closes: a dialog may ignore an
            // answer given before it finished setting itself up.
            onDialog(modal);
        }
    }

    QTimer m_timer;
    QPointer<QWidget> m_handled;
};

} // namespace tarvendo::test
