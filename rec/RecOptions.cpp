#include "RecOptions.h"

#include "Ranges.h"
#include "RecordingSession.h"

#include <cmath>
#include <sstream>

namespace tarvendo::rec {
namespace {

int32_t parseRateOption(const std::string& text, const std::string& option)
{
    int32_t rate = 0;
    if (!parseRate(text, rate))
        throw UsageError(option + ": 采样率须是 " + std::to_string(kLowestRateHz) + " 到 " +
                         std::to_string(kHighestRateHz) +
                         " 之间的整数（赫兹）：" + quoted(text));
    return rate;
}

int16_t parseChannels(const std::string& text, const std::string& option)
{
    if (text != "1" && text != "2")
        throw UsageError(option + ": 声道数须是 1 或 2：" + quoted(text));
    return static_cast<int16_t>(text[0] - '0');
}

// -C for the type it applies to: MP3 kbit/s or "vN" (variable bit rate, quality 0 to 9),
// the FLAC compression level, the Opus kbit/s.
void parseCompression(const std::string& text, FileType type, FileQuality& quality)
{
    const std::string option = "-C";
    switch (type) {
    case FileType::Mp3: {
        static_assert(QualityRanges::mp3VbrQuality.lowest >= 0 && QualityRanges::mp3VbrQuality.highest <= 9,
                      "one digit after the v");
        if (text.size() == 2 && (text[0] == 'v' || text[0] == 'V') && text[1] >= '0' && text[1] <= '9' &&
            QualityRanges::mp3VbrQuality.contains(text[1] - '0')) {
            quality.mp3VbrQuality = text[1] - '0';
            return;
        }
        const int64_t kbps = parseWhole(text, option);
        int count = 0;
        const int* rates = mp3BitRates(count);
        for (int i = 0; i < count; ++i) {
            if (rates[i] == kbps) {
                quality.mp3BitRateKbps = rates[i];
                quality.mp3VbrQuality = -1;
                return;
            }
        }
        std::string list;
        for (int i = 0; i < count; ++i)
            list += (i ? "、" : "") + std::to_string(rates[i]);
        throw UsageError(option + ": MP3 的比特率须是 " + list + "（kbit/s）之一，或 v" +
                         std::to_string(QualityRanges::mp3VbrQuality.lowest) + " 到 v" +
                         std::to_string(QualityRanges::mp3VbrQuality.highest) + "（可变比特率）：" + quoted(text));
    }
    case FileType::Flac:
        quality.flacLevel = static_cast<int>(inRange<int64_t>(parseWhole(text, option), QualityRanges::flacLevel.lowest,
                                                              QualityRanges::flacLevel.highest, option, "FLAC 的压缩级别", text));
        return;
    case FileType::Opus:
        quality.opusBitRateKbps =
            static_cast<int>(inRange<int64_t>(parseWhole(text, option), QualityRanges::opusBitRateKbps.lowest,
                                              QualityRanges::opusBitRateKbps.highest, option, "Opus 的比特率（kbit/s）", text));
        return;
    case FileType::Wav:
        break;
    }
    throw UsageError(option + ": WAV 文件的格式用 -f 选择");
}

} // namespace

std::optional<int64_t> RecOptions::durationFrames() const
{
    if (!durationSeconds)
        return std::nullopt;
    return std::llround(*durationSeconds * samplerateHz);
}

RecOptions parseArguments(const std::vector<std::string>& args)
{
    RecOptions o;
    std::vector<std::string> positional;
    bool listLines = false;
    bool listDevices = false;
    bool listFormats = false;
    std::optional<std::string> repair;
    std::optional<FileType> type;
    std::optional<std::string> compression;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        // A lone "-" is standard output, as for arecord and sox.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // "--rate=8000" and "-r8000" as well as "--rate 8000" and "-r 8000".
        std::optional<std::string> attached;
        if (arg.rfind("--", 0) == 0) {
            if (const size_t eq = arg.find('='); eq != std::string::npos) {
                attached = arg.substr(eq + 1);
                arg.resize(eq);
            }
        } else if (arg.size() > 2) {
            attached = arg.substr(2);
            arg.resize(2);
        }
        auto value = [&]() -> std::string {
            if (attached)
                return *attached;
            if (i + 1 >= args.size())
                throw UsageError(arg + ": 缺少值");
            return args[++i];
        };
        auto noValue = [&] {
            if (attached)
                throw UsageError(arg + ": 不带值");
        };

        if (arg == "-h" || arg == "--help") {
            noValue();
            o.mode = RecOptions::Mode::Help;
            return o;
        } else if (arg == "--version") {
            noValue();
            o.mode = RecOptions::Mode::Version;
            return o;
        } else if (arg == "-D" || arg == "--device") {
            if (o.secondDevice)
                throw UsageError(arg + ": 最多两个录音设备（两个来源一起录）");
            (o.device ? o.secondDevice : o.device) = value();
        } else if (arg == "--gains") {
            const std::string text = value();
            const size_t comma = text.find(',');
            if (comma == std::string::npos)
                throw UsageError(arg + ": 须是 第一个来源,第二个来源 的音量（百分比）：" + quoted(text));
            const auto percent = [&](const std::string& part) {
                constexpr auto gain = TakeRanges::sourceGainPercent;
                return static_cast<int32_t>(
                    inRange<int64_t>(parseWhole(part, arg), gain.lowest, gain.highest, arg, "来源的音量（百分比）", text));
            };
            o.gainsPercent = std::pair(percent(text.substr(0, comma)), percent(text.substr(comma + 1)));
        } else if (arg == "-l" || arg == "--line") {
            o.line = value();
        } else if (arg == "--volume") {
            const std::string text = value();
            o.volumePercent =
                static_cast<int32_t>(inRange<int64_t>(parseWhole(text, arg), MixerRanges::volumePercent.lowest,
                                                      MixerRanges::volumePercent.highest, arg, "音量（百分比）", text));
        } else if (arg == "-r" || arg == "--rate") {
            o.samplerateHz = parseRateOption(value(), arg);
        } else if (arg == "-c" || arg == "--channels") {
            o.channels = parseChannels(value(), arg);
        } else if (arg == "-f" || arg == "--format") {
            o.format = value();
            if (o.format->empty())
                throw UsageError(arg + ": 格式不能为空");
        } else if (arg == "-t" || arg == "--type") {
            const std::string text = value();
            type = fileTypeNamed(text);
            if (!type)
                throw UsageError(arg + ": 文件类型须是 wav、mp3、flac 或 opus：" + quoted(text));
        } else if (arg == "-C" || arg == "--compression") {
            compression = value();
        } else if (arg == "-q" || arg == "--quiet") {
            noValue();
            o.quiet = true;
        } else if (arg == "-d" || arg == "--duration") {
            const std::string text = value();
            const double seconds = parseNumber(text, arg);
            constexpr auto length = TakeRanges::takeLengthSeconds;
            if (seconds <= length.lowest || !length.contains(seconds))
                throw UsageError(arg + ": 时长须大于 " + std::to_string(int64_t(length.lowest)) + " 秒、不超过 " +
                                 std::to_string(int64_t(length.highest)) + " 秒：" + quoted(text));
            o.durationSeconds = seconds;
        } else if (arg == "--monitor") {
            noValue();
            o.monitor = true;
        } else if (arg == "--start-at") {
            const std::string text = value();
            o.startAt = ClockTime::parse(text);
            if (!o.startAt)
                throw UsageError(arg + ": 时间须是 HH:MM 或 HH:MM:SS（24 小时制）：" + quoted(text));
        } else if (arg == "--start-after") {
            const std::string text = value();
            const double seconds = parseNumber(text, arg);
            constexpr auto delay = TakeRanges::startDelaySeconds;
            if (!delay.contains(seconds))
                throw UsageError(arg + ": 等待时间须在 " + std::to_string(int64_t(delay.lowest)) + " 到 " +
                                 std::to_string(int64_t(delay.highest)) + " 秒之间：" + quoted(text));
            o.startAfterSeconds = seconds;
        } else if (arg == "--vox") {
            const std::string text = value();
            VoiceStart voice;
            if (!VoiceStart::parse(text, voice)) {
                std::ostringstream ranges;
                ranges << "阈值 " << TakeRanges::voiceThresholdDbfs.lowest << " 到 " << TakeRanges::voiceThresholdDbfs.highest
                       << " 分贝，保持 " << TakeRanges::voiceHoldSeconds.lowest << " 到 "
                       << TakeRanges::voiceHoldSeconds.highest << " 秒";
                throw UsageError(arg + ": 须是 DBFS[,SECONDS]：" + ranges.str() + "：" + quoted(text));
            }
            o.vox = voice;
        } else if (arg == "--amp" || arg == "--echo" || arg == "--phaser" || arg == "--eq") {
            o.effects.parse(arg, value());
        } else if (arg == "--force") {
            noValue();
            o.force = true;
        } else if (arg == "--strict") {
            noValue();
            o.strict = true;
        } else if (arg == "--list-devices") {
            noValue();
            listDevices = true;
        } else if (arg == "--list-lines") {
            listLines = true;
            // The device may follow, as long as it does not look like an option.
            if (attached)
                o.device = *attached;
            else if (i + 1 < args.size() && !args[i + 1].empty() && args[i + 1][0] != '-')
                o.device = args[++i];
        } else if (arg == "--list-formats") {
            noValue();
            listFormats = true;
        } else if (arg == "--repair") {
            repair = value();
        } else {
            throw UsageError("未知选项 " + quoted(args[i]) + "（用 --help 查看用法）");
        }
    }

    if (int(listDevices) + int(listLines) + int(listFormats) + int(repair.has_value()) > 1)
        throw UsageError("--list-devices、--list-lines、--list-formats 和 --repair 一次只能用一个");
    if (repair) {
        if (!positional.empty())
            throw UsageError("--repair 只修复一个文件，多出了 " + quoted(positional.front()));
        o.mode = RecOptions::Mode::Repair;
        o.outputPath = *repair;
        return o;
    }
    if (listDevices || listLines || listFormats) {
        if (!positional.empty())
            throw UsageError("列表不需要输出文件：" + quoted(positional.front()));
        o.mode = listDevices ? RecOptions::Mode::ListDevices
                 : listLines ? RecOptions::Mode::ListLines
                             : RecOptions::Mode::ListFormats;
        return o;
    }
    if (o.startAt && o.startAfterSeconds)
        throw UsageError("--start-at 和 --start-after 一次只能用一个");
    if (o.monitor) {
        // Monitoring writes nothing and runs until stopped: the take's own options have no place.
        if (!positional.empty())
            throw UsageError("--monitor 不写文件，不需要输出文件：" + quoted(positional.front()));
        for (const auto& [given, name] : {std::pair{o.durationSeconds.has_value(), "-d"},
                                          std::pair{type.has_value(), "-t"}, std::pair{compression.has_value(), "-C"},
                                          std::pair{o.startAt.has_value(), "--start-at"},
                                          std::pair{o.startAfterSeconds.has_value(), "--start-after"},
                                          std::pair{o.vox.has_value(), "--vox"}, std::pair{o.format.has_value(), "-f"},
                                          std::pair{o.force, "--force"}, std::pair{o.strict, "--strict"}}) {
            if (given)
                throw UsageError(std::string("--monitor 不能与 ") + name + " 同用");
        }
        return o;
    }
    if (positional.empty())
        throw UsageError("没有指定输出文件（用 --help 查看用法）");
    if (positional.size() > 1)
        throw UsageError("只能有一个输出文件，多出了 " + quoted(positional[1]));
    o.outputPath = positional.front();
    if (type) {
        o.type = *type;
    } else if (!o.toStandardOutput() && hasExtension(o.outputPath)) {
        const auto named = fileTypeOfPath(o.outputPath);
        if (!named)
            throw UsageError("不认识输出文件的扩展名：" + quoted(o.outputPath) +
                             "（可用 .wav、.mp3、.flac、.opus，或用 -t 指定类型）");
        o.type = *named;
    }
    if (o.format && o.type != FileType::Wav)
        throw UsageError(std::string("-f 只用于 WAV 文件；") + fileTypeName(o.type) + " 文件的质量用 -C 设置");
    if (compression)
        parseCompression(*compression, o.type, o.quality);
    if (o.durationFrames() && *o.durationFrames() < 1)
        throw UsageError("-d: 时长不足一帧");
    return o;
}

std::string helpText()
{
    return R"(用法：tarvendo-rec [选项] OUT.wav|OUT.mp3|OUT.flac|OUT.opus|-
      tarvendo-rec --monitor [录音选项]
      tarvendo-rec --list-devices
      tarvendo-rec --list-lines [DEVICE]
      tarvendo-rec --list-formats [-r HZ] [-c 1|2]
      tarvendo-rec --repair FILE.wav
      tarvendo-rec --version

从声音设备录音到文件，效果和格式与 Tarvendo 窗口相同。录音持续到
Ctrl+C、SIGTERM 或 SIGHUP，或到 -d 给出的时长；结束时文件完整保存，
收到信号之前录到的每个缓冲区都在文件里。

录音选项（字母与 arecord、sox 相同）：
  -D, --device ID|NUMBER   录音设备：--list-devices 列出的编号或 ID（默认：系统默认设备）；
                           给两次（或 -D A+B）时两个来源一起录、混成一个文件，例如麦克风
                           和电脑声音（“某输出 的监听”）；列表中的“麦克风 + 电脑声音”即默认
                           输入加默认输出的监听。-l 和 --volume 用于第一个来源
      --gains P1,P2        两个来源各自的音量，0 到 400（百分比，默认 100,100）
  -l, --line NAME|NUMBER   设备混音器的录音线路：--list-lines 列出的编号或名称
      --volume PERCENT     录音线路的音量，0 到 100
  -r, --rate HZ            采样率，1000 到 96000（默认 44100）
  -c, --channels 1|2       声道数（默认 2）
  -t, --type TYPE          文件类型：wav、mp3、flac 或 opus（默认按输出文件的扩展名；
                           没有扩展名时为 wav；不认识的扩展名是错误）
  -f, --format NUMBER|TEXT WAV 文件的格式：--list-formats 列出的编号，或“类别 - 说明”全文，
                           或唯一的说明文字（默认：与录音相同采样率和声道的 PCM）
  -C, --compression VALUE  其他类型的质量：mp3 为比特率 kbit/s（默认 192）或 v0 到 v9
                           （可变比特率，v0 最好）；flac 为压缩级别 0 到 8（默认 5）；
                           opus 为比特率 6 到 256 kbit/s（默认 96）
  -d, --duration SECONDS   录音时长，可带小数；按帧精确截止
  -q, --quiet              不显示进度行
      --force              覆盖已有的非空文件（否则视为错误，绝不悄悄覆盖）
      --strict             录音中有丢帧时以状态 6 退出
      --vox DBFS[,SECONDS] 声控录音：峰值达到 DBFS（-90 到 0）才写入，静音超过
                           SECONDS 秒（0 到 3600，默认 2）后停写、再等声音；
                           重新开始时保留声音之前约 0.5 秒

输出文件为 - 时写到标准输出（WAV 的长度字段为“未知”，与 arecord 写管道时相同；
mp3、flac、opus 照常），进度行和消息写到标准错误输出。

文件类型：wav 与窗口相同，可选 -f 的各种格式；mp3 供分享；flac 无损，解码后与
WAV 逐个采样相同；opus 适合语音。编码器不支持的采样率（opus：8、12、16、24、
48 kHz；mp3：8 到 48 kHz 的标准采样率）以最接近的采样率编码，效果和电平仍按录音
采样率计算。

暂停：标准输入是终端时，空格键暂停、再按继续；脚本可发 SIGUSR1 切换暂停。
暂停期间不写入，电平照常显示；-d 只计已录时间，不计暂停。

定时开始（二者只能用一个）：
      --start-at HH:MM[:SS] 到这一时刻开始录音（今天；已过则为明天）
      --start-after SECONDS 等待这么多秒后开始，可带小数
                           参数、输出文件和设备先检查；开始之前不建文件，开始前约
                           1 秒才打开设备（只为准时开始，不写入）。
                           等待中 Ctrl+C（或 SIGTERM、SIGHUP）取消：不写任何文件，状态为 0

监听：
      --monitor            只在终端显示电平，不录音、不写文件，直到 Ctrl+C；
                           可用设备、线路、音量、采样率、声道和效果选项，
                           不带输出文件，也不能与 -d、-t、-f、-C、--force、--strict、
                           --vox、--start-at、--start-after 同用

效果（每个选项同时打开该效果；其余设置为窗口的默认值）：
      --amp DB             放大器，-12 到 12 分贝（整数）
      --echo MS,AMP        回声：长度 1 到 5000 毫秒，强度 0 到 0.9
      --phaser DRY,WET,FEEDBACK,RATE,RANGE,FREQ
                           周相移动：DRY、WET -1 到 1，FEEDBACK -0.9 到 0.9，
                           RATE 0.1 到 1.5 赫兹，RANGE 3 到 6 倍频程，FREQ -10 到 150 赫兹
      --eq G0,...          均衡器：1 到 10 个频段增益，各 -12 到 12 分贝，
                           有几个增益就有几个频段（窗口为 7 个）

列表（每行一项，编号在前，以制表符分隔）：
      --list-devices       编号、ID、名称
      --list-lines [DEVICE] 编号、线路名称（默认设备或 -D 给出的设备）
      --list-formats       编号、类别、说明（按 -r 和 -c 给出的录音格式）
  -h, --help               显示本说明
      --version            显示版本

修复：
      --repair FILE.wav    把文件头改成与磁盘上的完整数据块一致（录音被崩溃或断电
                           中断时），去掉末尾不完整的块；文件已完好时不作修改。
                           成功或无需修复时状态为 0

程序（或 Tarvendo 窗口）录音中途被中止、崩溃或断电时，下次启动 tarvendo-rec
（任何选项）会自动修复那次的文件，并在标准错误输出中说明一次；文件后来被
其他程序改动过的，不作修改。

标准错误输出是终端时，录音中每秒约四次刷新一行：已录时间、文件大小、
每个声道的电平条（削波时标 !）和丢帧次数；暂停时标“已暂停”，声控录音等待时
标“等待声音”，监听时标“监听中”，定时开始之前显示“等待 0:00:12”倒计时。
这一行按终端的宽度缩短，不会折行（-q 不显示）。结束时总有一行总结。

退出状态：
  0  录音完整保存；监听结束；定时开始之前被取消（未录音）
  1  其他错误（例如录音中编码器失败）
  2  参数错误（包括不认识的扩展名）或输出文件不可用；未录音，也未动任何文件（--repair：文件不存在、
     不是 WAV 文件或正在录音，未作修改）
  3  无法打开录音设备
  4  无法写入输出文件、磁盘已满或达到 WAV 大小上限（文件保存到出错为止）；
     --repair：读写文件失败
  5  录音中设备丢失（文件保存到丢失为止）；两个来源一起录时只丢失一个，录音继续，
     结束时照常为 0，总结中写明哪个来源在何时丢失
  6  录音中有丢帧（仅在 --strict 时）
)";
}

} // namespace tarvendo::rec
