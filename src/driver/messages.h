// The converter's console texts, in UTF-8; localize() gives the bytes the
// console expects. Every Japanese text here is a message id of the English
// catalogue, po/en.po.
#pragma once

#include <string>
#include <string_view>

#include "common/version.h"

namespace qmx::text {

// The banner: the description, then " bmp2qmx ver <version>".
inline constexpr std::string_view kDescription = "携帯動画プレーヤー向けムービーデータエンコーダ";
inline std::string version_words() { return " bmp2qmx ver " + std::string(kVersion) + "\n"; }

inline constexpr std::string_view kUsage =
    "usage:bmp2qmx [option] <変換元BMP群> <変換後QMX> <開始フレームNo> <終了フレームNo> "
    "<増分No>\n"
    "\t-t<num>\t誤差の容認範囲(default=1 , 0で完全可逆圧縮)\n"
    "\t-r<num>\tフレームレートの指定(default=4)\n"
    "\n"
    "BMPファイルは ABC_0.BMP , ABC_1.BMP , ABC_2.BMP といった連番です。\n"
    "この例の場合は ABC_ と指定してください。\n";

// The usage text read in English: shown instead of it where messages are
// English, and after it by --help.
inline constexpr std::string_view kUsageInEnglish =
    "usage: bmp2qmx [option] <source BMP series> <output QMX> <start frame no.> <end frame no.> "
    "<frame increment>\n"
    "\t-t<num>\ttolerated error range (default 1, 0 gives completely lossless compression)\n"
    "\t-r<num>\tframe rate (default 4)\n"
    "\n"
    "The BMP files are numbered in sequence, like ABC_0.BMP, ABC_1.BMP, ABC_2.BMP;\n"
    "in that example give ABC_.\n";

inline constexpr std::string_view kBadNumber = "error:数値指定が変です\n";
inline constexpr std::string_view kBadOption = "error:オプション指定が変です\n";
inline constexpr std::string_view kBadFrame = "error:フレーム指定が変です\n";
inline constexpr std::string_view kTooManyArguments = "引数が多すぎです\n";
inline constexpr std::string_view kTooFewArguments = "引数が足りません\n";
inline constexpr std::string_view kCannotCreate = "ファイルが作れません\n";
inline constexpr std::string_view kBmpReadFailed = "BMPの読み込みに失敗しました\n";
inline constexpr std::string_view kImageTooLarge = "画像サイズは320x240以内です\n";
inline constexpr std::string_view kWriteFailed = "書き込みに失敗しました\n";
inline constexpr std::string_view kSizeChanged = "画面サイズが変化しています\n";

// Additions of this converter, beyond the original texts.

// The output would overwrite one of the frames the run is to read; the
// frame's name follows.
inline constexpr std::string_view kOutputIsInput = "変換後QMXが変換元BMPと同じファイルです: ";

// The output is the file that standard input reads (--stdin).
inline constexpr std::string_view kOutputIsStdin = "変換後QMXが標準入力と同じファイルです\n";

// The output is the file that standard output or standard error writes
// to, where the console text would land inside the stream.
inline constexpr std::string_view kOutputIsStdout = "変換後QMXが標準出力と同じファイルです\n";
inline constexpr std::string_view kOutputIsStderr = "変換後QMXが標準エラー出力と同じファイルです\n";

// --stdin with a terminal as standard input, and what to pipe in instead.
inline constexpr std::string_view kStdinIsTerminal = "標準入力が端末です\n";
inline constexpr std::string_view kPipeHint =
    "hint: pipe the frames in, e.g. ffmpeg -i INPUT -pix_fmt bgr24 -c:v bmp -f image2pipe - | bmp2qmx --stdin OUTPUT, "
    "or cat $(ls -v ABC_*.BMP) | bmp2qmx --stdin OUTPUT\n";

// Standard input (--stdin): no frame at all; neither BMP nor Y4M; a Y4M
// stream that cannot be read (the detail is printed before it).
inline constexpr std::string_view kNoInputFrames = "標準入力にフレームがありません\n";
inline constexpr std::string_view kUnknownInput = "標準入力がBMPでもY4Mでもありません\n";
inline constexpr std::string_view kInputReadFailed = "標準入力の読み込みに失敗しました\n";
// After the size message, for piped video.
inline constexpr std::string_view kScaleHint =
    "hint: scale the video to fit, e.g. ffmpeg -i INPUT -vf "
    "\"scale=320:240:force_original_aspect_ratio=decrease\" -pix_fmt bgr24 -c:v bmp -f image2pipe - | bmp2qmx --stdin "
    "OUTPUT\n";

// After the usage text, for --help: what the usage text cannot list.
inline constexpr std::string_view kMoreOptions =
    "\n"
    "More options:\n"
    "\t-O\tsmaller streams: codes and values chosen for long runs, same tolerance\n"
    "\t-q<dB>\ttarget quality: the whole stream's PSNR near <dB> against the 8-bit source\n"
    "\t\t(-q35, -q37.5) in the fewest bytes found, no frame more than 1 dB below it;\n"
    "\t\teach colour component stays within -t levels of the source, or 5 without -t\n"
    "\t--size=N\ttarget size: the whole stream at most N bytes (K, M: KiB, MiB) and at least\n"
    "\t\t95% of it where the frames allow, at one lambda for every frame; the same\n"
    "\t\tbound per component as -q; each pass (usually 1 to 4) writes a temporary\n"
    "\t\tfile beside the output, and the one kept replaces it at the end; with\n"
    "\t\t--stdin only from a regular file (--stdin OUTPUT < clip.y4m), not a pipe\n"
    "\t--threads=N\tthreads for -q (at most 4) and --size on a file series (1 to 256;\n"
    "\t\tdefault: the cores this process may use, at most 16), the stream the same\n"
    "\t\tat any count; -O, the default coder and --stdin run on one thread\n"
    "\t--stats\tat the end one line on stderr: frames, bytes, time, PSNR against the source\n"
    "\t\t(also on with -q and --size); on a terminal a line updated in place\n"
    "\t\treplaces the per-frame lines\n"
    "\t--stdin\tread the frames from standard input (BMP files back to back, or Y4M video);\n"
    "\t\tthen the only argument is the output stream: bmp2qmx [option] --stdin <output>\n"
    "\t--help\tthis text (exit status 0)\n"
    "\t--version\tthe banner only (exit status 0)\n";

}  // namespace qmx::text
