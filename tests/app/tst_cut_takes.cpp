// The window at load: a take cut off by a crash is mended and the user told once.
#include "EncoderWAV.h"
#include "Form1.h"
#include "ModalCatcher.h"
#include "ScriptedEngine.h"
#include "TakeRecord.h"
#include "wav_reader.h"

#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>
#include <sys/stat.h>

using tarvendo::EncoderWAV;
using tarvendo::Form1;
using tarvendo::ProcessIdentity;
using tarvendo::TakeRecord;
using tarvendo::TakeRecordFile;
using tarvendo::test::ModalCatcher;
using tarvendo::test::ScriptedEngine;

class TestCutTakes : public QObject {
    Q_OBJECT

private slots:
    void aCutTakeIsMendedAndToldOnceWhenTheWindowLoads()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir.filePath("config"));
        qputenv("XDG_STATE_HOME", dir.filePath("state").toUtf8());
        const std::string path = dir.filePath("录音 1.wav").toStdString();
        const std::string folder = dir.filePath("state/Tarvendo").toStdString();

        // 1.5 s written by a take whose process then died (this pid at another start),
        // with two bytes of a write it did not finish.
        TakeRecord record;
        {
            EncoderWAV enc;
            enc.SetPCMFormat(22050, 1, "", "");
            QCOMPARE(enc.Encoder_EncoderInit(22050, 1, path), EncoderWAV::kOk);
            std::vector<int16_t> tenth(2205, 1234);
            for (int i = 0; i < 15; ++i) {
                int32_t used = 0;
                QCOMPARE(enc.Encoder_Encode(tenth.data(), int32_t(tenth.size() * 2), used), EncoderWAV::kOk);
            }
            auto cut = tarvendo::test::readAll(path);
            record.header = enc.takeHeader();
            enc.Encoder_EncoderClose();
            cut.push_back(7);
            std::ofstream(path, std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(cut.data()), std::streamsize(cut.size()));
        }
        record.owner = ProcessIdentity::current();
        record.owner.startTicks += 1;
        record.path = path;
        struct stat st {};
        QCOMPARE(::stat(path.c_str(), &st), 0);
        record.device = st.st_dev;
        record.inode = st.st_ino;
        QVERIFY(TakeRecordFile::plant(folder, record));

        ModalCatcher catcher;
        {
            Form1 window(std::make_unique<ScriptedEngine>());
            window.show();
            QTRY_COMPARE_WITH_TIMEOUT(catcher.boxes.size(), size_t(1), 10000);
            const QString text = catcher.boxes[0].text;
            QVERIFY2(text.contains(QString::fromStdString(path)), qPrintable(text));
            QVERIFY2(text.contains("已修复") && text.contains("1.500 秒"), qPrintable(text));
        }
        const auto v = tarvendo::test::parseWav(path);
        QVERIFY(v.valid);
        QCOMPARE(v.dataSize, uint32_t(15 * 2205 * 2));
        QCOMPARE(v.bytes.size(), size_t(v.dataOffset + v.dataSize));
        QVERIFY(QDir(QString::fromStdString(folder)).entryList(QDir::Files | QDir::Hidden).isEmpty());

        // The next start has nothing to tell.
        Form1 again(std::make_unique<ScriptedEngine>());
        again.show();
        QTest::qWait(300);
        QCOMPARE(catcher.boxes.size(), size_t(1));
    }
};

QTEST_MAIN(TestCutTakes)
#include "tst_cut_takes.moc"
