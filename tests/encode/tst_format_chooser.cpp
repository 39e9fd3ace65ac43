// The format chooser window, driven as a user would, and SelectFormat through it.
#include "EncoderWAV.h"
#include "acm/FormatCatalogue.h"
#include "chooser/FormatChooserDialog.h"

#include <QApplication>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <functional>

using namespace tarvendo;
using platform::FormatChooserDialog;

namespace {

// QString(kTitle) decodes these bytes as UTF-8, so the source has to stay in that encoding for the
// title comparison to hold.
const char* const kTitle = "选择声音输出格式";

// Runs `act` on the chooser once it is shown modally (SelectFormat blocks in it).
void whenChooserShows(std::function<void(FormatChooserDialog*)> act)
{
    // Call this before SelectFormat. The timer fires inside the dialog's own event loop, the only
    // place where code can still run while SelectFormat blocks.
    auto* poll = new QTimer;
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, [poll, act] {
        auto* dialog = qobject_cast<FormatChooserDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        // Stopping first keeps `act` from being started again if it lets events run. deleteLater,
        // rather than delete, keeps the timer and this lambda's captures alive until `act` has
        // returned.
        poll->stop();
        poll->deleteLater();
        act(dialog);
    });
    poll->start();
}

void clickItem(QListWidget* list, const QString& text)
{
    const auto items = list->findItems(text, Qt::MatchExactly);
    // A failed check returns from this helper only; the calling lambda carries on with its next
    // step.
    QVERIFY2(!items.isEmpty(), qPrintable("no family " + text));
    // visualItemRect gives viewport coordinates, so the row must be scrolled into view before its
    // centre can be clicked. The viewport, not the list itself, is what receives mouse events.
    list->scrollToItem(items.first());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(items.first()).center());
}

void clickItem(QTreeWidget* tree, const QString& text)
{
    // Column 0 holds the format's name; column 1 holds its byte rate.
    const auto items = tree->findItems(text, Qt::MatchExactly, 0);
    QVERIFY2(!items.isEmpty(), qPrintable("no format " + text));
    tree->scrollToItem(items.first());
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(items.first()).center());
}

QStringList texts(const QListWidget* list)
{
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

} // namespace

// Each test runs against the real dialog, installed as the chooser by init. Tests that go through
// SelectFormat first queue their user actions with whenChooserShows, then check the encoder after
// the call returns.
class tst_FormatChooser : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs init and cleanup around each test and each data row, also when one fails, so
    // the chooser set before is put back every time.
    void init() { m_previous = platform::setFormatChooser(&platform::chooseFormatInDialog); }
    void cleanup() { platform::setFormatChooser(m_previous); }

    void listsEveryFamilyAndItsFormatsWithByteRates();
    void byteRateText_data();
    void byteRateText();
    void startsAtTheCaptureFormat();
    void cancellingChangesNothing_data();
    void cancellingChangesNothing();
    void choosingStoresBlockAndTexts_data();
    void choosingStoresBlockAndTexts();

private:
    platform::FormatChooser m_previous;
};

void tst_FormatChooser::listsEveryFamilyAndItsFormatsWithByteRates()
{
    const auto formats = platform::formatsFor(44100, 2);
    FormatChooserDialog dialog(formats, kTitle);
    auto* families = dialog.findChild<QListWidget*>("lstFormatTag");
    auto* list = dialog.findChild<QTreeWidget*>("lstFormat");
    QVERIFY(families && list);

    // Families are expected in order of first appearance, each once: formats tagged PCM, PCM, IMA
    // ADPCM give PCM, IMA ADPCM.
    QStringList wantFamilies;
    for (const auto& f : formats)
        if (!wantFamilies.contains(QString::fromStdString(f.formatTag)))
            wantFamilies << QString::fromStdString(f.formatTag);
    QCOMPARE(texts(families), wantFamilies);
    // Without this, an empty catalogue would match an empty list and pass.
    QVERIFY(wantFamilies.contains("IMA ADPCM"));

    // Each family shows its own formats, in the catalogue's order, with their byte rates.
    for (int row = 0; row < families->count(); ++row) {
        // No events run between this call and the reads below, so the dialog has to refill the
        // format list directly on the row change.
        families->setCurrentRow(row);
        int shown = 0;
        for (const auto& f : formats) {
            if (QString::fromStdString(f.formatTag) != families->item(row)->text())
                continue;
            // topLevelItem gives null past the end, so a missing row fails at the next check; the
            // count after the loop catches surplus rows.
            QTreeWidgetItem* item = list->topLevelItem(shown++);
            QVERIFY(item);
            QCOMPARE(item->text(0), QString::fromStdString(f.formatId));
            platform::WaveFormatEx head;
            QVERIFY(platform::WaveFormatEx::parse(f.block, head));
            QCOMPARE(item->text(1), platform::byteRateText(head.nAvgBytesPerSec));
        }
        QCOMPARE(list->topLevelItemCount(), shown);
    }
}

void tst_FormatChooser::byteRateText_data()
{
    QTest::addColumn<uint>("bytesPerSecond");
    QTest::addColumn<QString>("text");
    // The unit is 1024 bytes: 176400 / 1024 = 172.27, shown whole, while 8000 / 1024 = 7.81 is
    // below ten and keeps one decimal.
    QTest::newRow("PCM 44.1 kHz 16 Bit Stereo") << 176400u << "172 KB/s";
    QTest::newRow("PCM 8 kHz 8 Bit Mono") << 8000u << "7.8 KB/s";
    QTest::newRow("GSM 6.10 8 kHz") << 1625u << "1.6 KB/s";
    QTest::newRow("MP3 128 kBit/s") << 16000u << "16 KB/s";
    // These two rows straddle 9.95, where one decimal rounds up to ten. 10188 / 1024 = 9.949 stays
    // 9.9; 10230 / 1024 = 9.990 becomes "10", not "10.0".
    QTest::newRow("just under ten") << 10188u << "9.9 KB/s";
    QTest::newRow("rounds to ten") << 10230u << "10 KB/s";
}

void tst_FormatChooser::byteRateText()
{
    QFETCH(uint, bytesPerSecond);
    QFETCH(QString, text);
    QCOMPARE(platform::byteRateText(bytesPerSecond), text);
}

void tst_FormatChooser::startsAtTheCaptureFormat()
{
    QWidget owner;
    QString family, format, title;
    QWidget* parent = nullptr;
    bool modal = false;
    // Values are copied out while the dialog exists and compared after SelectFormat returns. A
    // failing check in here would leave the lambda before reject() and keep the dialog open.
    whenChooserShows([&](FormatChooserDialog* dialog) {
        family = dialog->findChild<QListWidget*>("lstFormatTag")->currentItem()->text();
        format = dialog->findChild<QTreeWidget*>("lstFormat")->currentItem()->text(0);
        title = dialog->windowTitle();
        parent = dialog->parentWidget();
        modal = dialog->isModal();
        dialog->reject();
    });
    EncoderWAV encoder;
    QCOMPARE(encoder.SelectFormat(22050, 1, &owner, kTitle), EncoderWAV::kFormatCancelled);
    QCOMPARE(family, QString("PCM"));
    QCOMPARE(format, QString("22.050 kHz, 16 Bit, Mono"));
    QCOMPARE(title, QString(kTitle));
    QCOMPARE(parent, &owner);
    QVERIFY(modal);
}

void tst_FormatChooser::cancellingChangesNothing_data()
{
    // 0 clicks cmdCancel, 1 closes the window, 2 presses Escape. All three rows pick IMA ADPCM
    // first.
    QTest::addColumn<int>("how");
    QTest::newRow("取消 after picking IMA ADPCM") << 0;
    QTest::newRow("window closed") << 1;
    QTest::newRow("Escape") << 2;
}

void tst_FormatChooser::cancellingChangesNothing()
{
    QFETCH(int, how);
    EncoderWAV encoder;
    // The id comes before the tag here. Mono 8000 Hz differs from the 44100 Hz stereo passed to
    // SelectFormat, so an overwritten block would show.
    encoder.SetPCMFormat(8000, 1, "before", "Tag");
    const std::vector<uint8_t> block(encoder.formatBlock().begin(), encoder.formatBlock().end());

    whenChooserShows([how](FormatChooserDialog* dialog) {
        clickItem(dialog->findChild<QListWidget*>("lstFormatTag"), "IMA ADPCM");
        if (how == 0)
            QTest::mouseClick(dialog->findChild<QPushButton*>("cmdCancel"), Qt::LeftButton);
        else if (how == 1)
            dialog->close();
        else
            QTest::keyClick(dialog, Qt::Key_Escape);
    });
    QCOMPARE(encoder.SelectFormat(44100, 2, nullptr, kTitle), EncoderWAV::kFormatCancelled);
    QCOMPARE(QString::fromStdString(encoder.FormatTag()), QString("Tag"));
    QCOMPARE(QString::fromStdString(encoder.FormatID()), QString("before"));
    QVERIFY(std::vector<uint8_t>(encoder.formatBlock().begin(), encoder.formatBlock().end()) == block);
}

void tst_FormatChooser::choosingStoresBlockAndTexts_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("channels");
    QTest::addColumn<QString>("family");
    QTest::addColumn<QString>("format");
    // The block is 18 bytes of WAVEFORMATEX plus cbSize extra bytes: 18 + 2 = 20 for IMA ADPCM, 18
    // + 32 = 50 for Microsoft ADPCM.
    QTest::addColumn<int>("blockBytes");
    QTest::addColumn<bool>("byDoubleClick");
    QTest::newRow("IMA ADPCM, cbSize 2") << 44100 << 2 << "IMA ADPCM" << "44.100 kHz, 4 Bit, Stereo" << 20 << false;
    QTest::newRow("Microsoft ADPCM, cbSize 32") << 22050 << 1 << "Microsoft ADPCM" << "22.050 kHz, 4 Bit, Mono"
                                                << 50 << false;
    // The picked format differs from the capture rate and channels, and this is the one row that
    // accepts by double click, without cmdOK.
    QTest::newRow("plain PCM, cbSize 0") << 44100 << 2 << "PCM" << "8.000 kHz, 8 Bit, Mono" << 18 << true;
    QTest::newRow("GSM 6.10") << 8000 << 1 << "GSM 6.10" << "8.000 kHz, Mono" << 20 << false;
    QTest::newRow("MPEG Layer-3, cbSize 12") << 44100 << 2 << "MPEG Layer-3" << "128 kBit/s, 44.100 kHz, Stereo"
                                             << 30 << false;
}

void tst_FormatChooser::choosingStoresBlockAndTexts()
{
    QFETCH(int, rate);
    QFETCH(int, channels);
    QFETCH(QString, family);
    QFETCH(QString, format);
    QFETCH(int, blockBytes);
    QFETCH(bool, byDoubleClick);

    whenChooserShows([&](FormatChooserDialog* dialog) {
        clickItem(dialog->findChild<QListWidget*>("lstFormatTag"), family);
        auto* list = dialog->findChild<QTreeWidget*>("lstFormat");
        clickItem(list, format);
        if (byDoubleClick) {
            const auto item = list->findItems(format, Qt::MatchExactly, 0).first();
            QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(item).center());
        } else {
            QTest::mouseClick(dialog->findChild<QPushButton*>("cmdOK"), Qt::LeftButton);
        }
        if (dialog->isVisible())
            dialog->reject(); // a failed step above must not leave the test hanging
    });
    EncoderWAV encoder;
    // The fallback reject() above ends in kFormatCancelled, so a step that went wrong fails here.
    QCOMPARE(encoder.SelectFormat(rate, int16_t(channels), nullptr, kTitle), EncoderWAV::kOk);
    QCOMPARE(QString::fromStdString(encoder.FormatTag()), family);
    QCOMPARE(QString::fromStdString(encoder.FormatID()), format);
    QCOMPARE(int(encoder.formatBlock().size()), blockBytes);

    // The same rate and channels as given to SelectFormat, so the stored block can be compared
    // byte for byte with the catalogue entry. Both texts are matched, since a format name alone
    // need not be unique across families.
    const auto formats = platform::formatsFor(rate, int16_t(channels));
    const auto it = std::find_if(formats.begin(), formats.end(), [&](const auto& f) {
        return QString::fromStdString(f.formatTag) == family && QString::fromStdString(f.formatId) == format;
    });
    QVERIFY(it != formats.end());
    QVERIFY(std::vector<uint8_t>(encoder.formatBlock().begin(), encoder.formatBlock().end()) == it->block);
}

// Supplies main() with the QApplication that widgets need. The moc include below is required
// because a Q_OBJECT class is defined in a .cpp.
QTEST_MAIN(tst_FormatChooser)
#include "tst_format_chooser.moc"
