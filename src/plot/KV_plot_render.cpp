#include "KV_plot_render.h"

#include <plplot.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <deque>
#include <functional>
#include <future>

#include "KV_atomic_file.h"
#include "KV_paths.h"
#include "KV_threads.h"

#if defined(__linux__)
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
// The font configuration library keeps its caches to the end of the
// process on purpose; the leak checker of sanitized builds would report
// them at every exit of a process that drew a plot.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

namespace kv {

namespace fs = std::filesystem;

namespace {

// Colour map 0 of every stream.
enum Colour : PLINT { Background = 0, Ink, Grid, Marker, FireFill, TrainFill, FireInk, FirstSeries };
// Twenty colours, strong ones first, then lighter ones. Lines beyond them
// take the colours again: the library draws dashed lines dash by dash,
// which on a long line of many points takes seconds.
constexpr std::array<std::array<int, 3>, 20> kSeriesColours = {
    {{31, 119, 180},  {255, 127, 14},  {44, 160, 44},   {214, 39, 40},   {148, 103, 189},
     {140, 86, 75},   {227, 119, 194}, {127, 127, 127}, {188, 189, 34},  {23, 190, 207},
     {0, 0, 128},     {174, 199, 232}, {255, 187, 120}, {152, 223, 138}, {255, 152, 150},
     {197, 176, 213}, {196, 156, 148}, {247, 182, 210}, {199, 199, 199}, {158, 218, 229}}};

// Page sizes: the PDF and SVG in points (10 x 6.25 inches), the PNG in
// pixels at 120 dots per inch.
constexpr PLINT kVectorWidth = 720, kVectorHeight = 450;
constexpr PLINT kPictureWidth = 1200, kPictureHeight = 750;

// The plotting library ends the process on a fatal error unless its exit
// handler leaves by other means: the error becomes an exception of the
// plotting step, which reports it and lets the next step run.
// The file being drawn, for the messages of the library's failures.
std::string& current_target() {
    static std::string path;
    return path;
}

int on_fatal_error(PLCHAR_VECTOR message) {
    throw PlotError("Could not draw " + current_target() + ": the plotting library stopped (" +
                    (message ? message : "no reason given") + ")");
}

// Makes the file the library is to write. The library itself, when it
// cannot open a file, asks for another name on the terminal; it must never
// get there.
void create_for_library(const AtomicFile& file) {
    current_target() = utf8_of(file.target());
    std::ofstream out(file.temp_path(), std::ios::binary | std::ios::trunc);
    if (!out)
        throw PlotError("Could not write " + utf8_of(file.target()) + ": " +
                        std::error_code(errno, std::generic_category()).message() + ".");
}

// Errors it can go on after (a bad argument) are kept and reported once the
// plot is done.
std::string& last_problem() {
    static std::string text;
    return text;
}
void on_problem(PLCHAR_VECTOR message) {
    if (last_problem().empty() && message) last_problem() = message;
}

// The library reads '#' as the start of an escape sequence.
std::string plain(std::string_view text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '#') out += '#';
    }
    return out;
}

// A stream of the plotting library: one output file, ended when it goes.
class Stream {
public:
    // Draws into `file`, or with the memory device into `pixels` (RGBA,
    // width x height).
    Stream(const char* device, const fs::path& file, PLINT width, PLINT height, PLFLT dpi,
           unsigned char* pixels = nullptr) {
        plmkstrm(&number_);
        plsdev(device);
        if (pixels) {
            plsmema(width, height, pixels);
        } else {
#ifdef _WIN32
            // The library opens a named file with the narrow fopen(), which
            // reads the name in the ANSI code page: it is handed the file
            // opened by its wide name instead, which it closes when the
            // stream ends. Should that open fail, the library reports it.
            if (FILE* out = _wfopen(file.c_str(), L"wb+"))
                plsfile(out);
            else
                plsfnam(utf8_of(file).c_str());
#else
            plsfnam(file.c_str());
#endif
        }
        plspage(dpi, dpi, width, height, 0, 0);
        plscmap0n(FirstSeries + static_cast<PLINT>(kSeriesColours.size()));
        plscol0(Background, 255, 255, 255);
        plscol0(Ink, 40, 40, 40);
        plscol0(Grid, 220, 220, 220);
        plscol0(Marker, 80, 80, 80);
        plscol0a(FireFill, 220, 30, 30, 0.20);
        plscol0a(TrainFill, 90, 90, 90, 0.16);
        plscol0(FireInk, 180, 20, 20);
        for (std::size_t k = 0; k < kSeriesColours.size(); ++k)
            plscol0(FirstSeries + static_cast<PLINT>(k), kSeriesColours[k][0], kSeriesColours[k][1],
                    kSeriesColours[k][2]);
        plinit();
        open_ = true;
        // Axis numbers as they are, never "x10^4" at the axis end.
        plsxax(8, 0);
        plsyax(8, 0);
    }
    ~Stream() { end(); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    void select() const { plsstrm(number_); }
    // Finishes the file.
    void end() {
        if (!open_) return;
        open_ = false;
        plsstrm(number_);
        plend1();
    }

private:
    PLINT number_ = 0;
    bool open_ = false;
};

struct Range {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    void take(double v) {
        if (!std::isfinite(v)) return;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    // An empty or single-valued range made drawable.
    void settle(double pad_fraction) {
        if (lo > hi) lo = 0, hi = 1;
        if (lo == hi) {
            const double d = lo == 0 ? 1 : std::fabs(lo) * 0.05;
            lo -= d;
            hi += d;
            return;
        }
        const double pad = (hi - lo) * pad_fraction;
        lo -= pad;
        hi += pad;
    }
};

void draw_legend(const Plot& plot) {
    const std::size_t n = plot.series.size();
    std::vector<PLINT> options(n, PL_LEGEND_LINE), text_colours(n, Ink), line_colours(n), styles(n);
    std::vector<PLFLT> widths(n, 2.0);
    std::vector<std::string> names(n);
    std::vector<const char*> texts(n);
    for (std::size_t i = 0; i < n; ++i) {
        line_colours[i] = FirstSeries + static_cast<PLINT>(i % kSeriesColours.size());
        styles[i] = 1;
        names[i] = plain(plot.series[i].name);
        texts[i] = names[i].c_str();
    }
    PLFLT width = 0, height = 0;
    plschr(0, 0.7);
    pllegend(&width, &height, PL_LEGEND_NONE, PL_POSITION_RIGHT | PL_POSITION_OUTSIDE, 0.01, 0.0, 0.05, Background,
             Grid, 1, 0, 0, static_cast<PLINT>(n), options.data(), 0.8, 0.75, 1.8, 0.0, text_colours.data(),
             texts.data(), nullptr, nullptr, nullptr, nullptr, line_colours.data(), styles.data(), widths.data(),
             nullptr, nullptr, nullptr, nullptr);
}

void draw(const Plot& plot) {
    pladv(0);
    const bool legend = plot.series.size() > 1;
    const bool places = !plot.places.empty();
    plvpor(0.11, legend ? 0.80 : 0.96, 0.11, places ? 0.83 : 0.88);

    Range x, y;
    for (const PlotSeries& s : plot.series) {
        for (double v : s.x) x.take(v);
        for (double v : s.y) y.take(v);
    }
    // A route's portals are its ends: the axis reaches them even where the
    // values (at sub-segment midpoints) stop short.
    for (const PlotMarker& p : plot.places) x.take(p.x);
    x.settle(0.0);
    y.settle(0.06);
    plwind(x.lo, x.hi, y.lo, y.hi);

    plwidth(0.5);
    plcol0(Grid);
    plbox("g", 0, 0, "g", 0, 0);

    // Trains and the fire as shaded stretches, lines when they have no length.
    for (const PlotBand& band : plot.bands) {
        const double from = std::max(std::min(band.from, band.to), x.lo);
        const double to = std::min(std::max(band.from, band.to), x.hi);
        if (from > to) continue;
        plcol0(band.kind == PlotBand::Kind::Fire ? FireFill : TrainFill);
        if (from == to) {
            plwidth(2.0);
            pljoin(from, y.lo, from, y.hi);
            continue;
        }
        PLFLT bx[4] = {from, to, to, from}, by[4] = {y.lo, y.lo, y.hi, y.hi};
        plfill(4, bx, by);
    }

    plwidth(1.0);
    pllsty(2);
    plcol0(Marker);
    for (const PlotMarker& m : plot.markers)
        if (m.x >= x.lo && m.x <= x.hi) pljoin(m.x, y.lo, m.x, y.hi);
    pllsty(1);

    for (std::size_t i = 0; i < plot.series.size(); ++i) {
        const PlotSeries& s = plot.series[i];
        const PLINT n = static_cast<PLINT>(std::min(s.x.size(), s.y.size()));
        if (n == 0) continue;
        plcol0(FirstSeries + static_cast<PLINT>(i % kSeriesColours.size()));
        plwidth(2.0);
        if (n == 1)
            plpoin(1, s.x.data(), s.y.data(), 17);
        else
            plline(n, s.x.data(), s.y.data());
    }
    pllsty(1);

    // Labels on top of the lines: markers read upwards beside their line,
    // bands across their top.
    const double dx = (x.hi - x.lo) / 150, dy = (y.hi - y.lo) / 40;
    plschr(0, 0.6);
    plcol0(Marker);
    for (const PlotMarker& m : plot.markers)
        if (m.x >= x.lo && m.x <= x.hi) plptex(m.x - dx, y.hi - dy, 0, 1, 1.0, plain(m.label).c_str());
    for (const PlotBand& band : plot.bands) {
        const double mid =
            (std::max(std::min(band.from, band.to), x.lo) + std::min(std::max(band.from, band.to), x.hi)) / 2;
        if (mid < x.lo || mid > x.hi) continue;
        // Fire names hang from the top, trains stand on the bottom, so that
        // a train in the fire segment does not hide it.
        if (band.kind == PlotBand::Kind::Fire) {
            plcol0(FireInk);
            plptex(mid, y.hi - dy, 0, 1, 1.0, plain(band.label).c_str());
        } else {
            plcol0(Ink);
            plptex(mid, y.lo + dy, 0, 1, 0.0, plain(band.label).c_str());
        }
    }

    plwidth(1.0);
    plcol0(Ink);
    plschr(0, 0.75);
    plbox("bcnst", 0, 0, "bcnstv", 0, 0);

    if (places) {
        plschr(0, 0.65);
        for (const PlotMarker& p : plot.places) {
            if (p.x < x.lo || p.x > x.hi) continue;
            const double at = (p.x - x.lo) / (x.hi - x.lo);
            pljoin(p.x, y.hi, p.x, y.hi - dy);
            // Names at the ends are kept inside the frame's width.
            const double just = at < 0.08 ? 0.0 : at > 0.92 ? 1.0 : 0.5;
            plmtex("t", 0.6, at, just, plain(p.label).c_str());
        }
    }
    plschr(0, 0.95);
    plmtex("t", places ? 2.4 : 1.2, 0.5, 0.5, plain(plot.title).c_str());
    plschr(0, 0.8);
    plmtex("b", 3.0, 0.5, 0.5, plain(plot.x_title).c_str());
    plmtex("l", 6.2, 0.5, 0.5, plain(plot.y_title).c_str());
    if (legend) draw_legend(plot);
}

// Whether a file the library wrote is whole: a full disk cuts it short
// without the library saying so.
bool complete(const fs::path& file, std::string_view kind) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) return false;
    const std::streamoff size = in.tellg();
    const std::streamoff tail_size = std::min<std::streamoff>(size, 64);
    std::string tail(static_cast<std::size_t>(tail_size), '\0');
    in.seekg(size - tail_size);
    in.read(tail.data(), tail_size);
    if (!in) return false;
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r' || tail.back() == ' ')) tail.pop_back();
    if (kind == "pdf") return tail.ends_with("%%EOF");
    if (kind == "svg") return tail.ends_with("</svg>");
    static const std::string iend("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
    return kind == "png" && std::string_view(tail).ends_with(iend);
}

// Throws the problem the library reported while drawing `target`, if any.
void throw_reported_problem(const fs::path& target) {
    if (last_problem().empty()) return;
    std::string why = last_problem();
    last_problem().clear();
    throw PlotError("Could not draw " + utf8_of(target) + ": " + why);
}

void check_written(const AtomicFile& file, std::string_view kind) {
    throw_reported_problem(file.target());
    if (!complete(file.temp_path(), kind))
        throw PlotError("Could not write " + utf8_of(file.target()) +
                        ": the file came out incomplete. Is the disk full, or the folder not writable?");
}

// A PNG of an RGBA picture, made here rather than by the drawing library:
// its own writer compresses hard and takes most of the time of all plots.
// Plots are large areas of one colour, which the fastest compression
// already packs well.
std::string png_of(const std::vector<unsigned char>& rgba, std::uint32_t width, std::uint32_t height) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, &info);
        throw PlotError("no memory to encode a picture");
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw PlotError("a picture could not be encoded");
    }
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t size) {
            static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), size);
        },
        nullptr);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    // 120 dots per inch, as drawn.
    png_set_pHYs(png, info, 4724, 4724, PNG_RESOLUTION_METER);
    png_write_info(png, info);
    for (std::uint32_t row = 0; row < height; ++row)
        png_write_row(png, const_cast<png_bytep>(rgba.data() + static_cast<std::size_t>(row) * width * 4));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Pictures encoded and written on other threads while the next plots are
// drawn; at most a few wait, so that their pixels do not pile up.
class PictureWriter {
public:
    explicit PictureWriter(unsigned threads) : limit_(std::max(1u, threads)) {}
    ~PictureWriter() {
        for (auto& f : pending_)
            if (f.valid()) f.wait();
    }
    void add(std::vector<unsigned char> rgba, std::uint32_t width, std::uint32_t height, fs::path target) {
        while (pending_.size() >= limit_) finish_one();
        pending_.push_back(std::async(std::launch::async, [rgba = std::move(rgba), width, height, target] {
            AtomicFile file(target);
            file.write(png_of(rgba, width, height));
            file.commit();
        }));
    }
    // Waits for every picture; the first failure is thrown.
    void finish() {
        while (!pending_.empty()) finish_one();
    }

private:
    void finish_one() {
        std::future<void> f = std::move(pending_.front());
        pending_.pop_front();
        f.get();
    }
    std::size_t limit_;
    std::deque<std::future<void>> pending_;
};

// The library's settings are global; they are set each time plots are
// drawn.
void install_handlers() {
    plsexit(on_fatal_error);
    plsabort(on_problem);
    last_problem().clear();
}

// The SVG and the PNG of one plot; the PNG is encoded and written by
// `pictures`.
void draw_pictures(const Plot& plot, const fs::path& folder, PictureWriter& pictures) {
    const fs::path svg = folder / path_from_utf8(plot.name + ".svg");
    AtomicFile picture(svg);
    {
        create_for_library(picture);
        Stream stream("svgcairo", picture.temp_path(), kVectorWidth, kVectorHeight, 72);
        draw(plot);
    }
    check_written(picture, "svg");
    picture.commit();

    const fs::path png = folder / path_from_utf8(plot.name + ".png");
    // White, and opaque where nothing is drawn.
    std::vector<unsigned char> rgba(static_cast<std::size_t>(kPictureWidth) * kPictureHeight * 4, 255);
    {
        current_target() = utf8_of(png);
        Stream stream("memcairo", {}, kPictureWidth, kPictureHeight, 120, rgba.data());
        draw(plot);
    }
    throw_reported_problem(png);
    pictures.add(std::move(rgba), static_cast<std::uint32_t>(kPictureWidth), static_cast<std::uint32_t>(kPictureHeight),
                 png);
}

// True when this process runs no thread but the calling one.
bool only_thread() {
#if defined(__linux__)
    std::error_code ec;
    std::size_t count = 0;
    for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++count;
    return !ec && count == 1;
#else
    return false;
#endif
}

// A child process that runs one piece of work and reports its failure
// through a pipe. It ends with this thread of the parent (a stopped parent
// leaves no child drawing on), and the parent always waits for it, even
// when its own part fails, so that no file is being written after
// write_plots returns.
class HelperProcess {
public:
    HelperProcess() = default;
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;
    ~HelperProcess() {
        if (pid_ > 0) wait_for_end();
    }

    // False when no child could be made: the caller does the work itself.
    bool start(const std::function<void()>& work) {
#if defined(__linux__)
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return false;
        }
        if (pid == 0) {
            ::close(fds[0]);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(1);
            std::string failure;
            try {
                work();
            } catch (const std::exception& e) {
                failure = e.what();
            } catch (...) {
                failure = "an unknown failure";
            }
            for (std::size_t done = 0; done < failure.size();) {
                const ssize_t n = ::write(fds[1], failure.data() + done, failure.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            // No exit handlers and no flush of the parent's buffers: they
            // are the parent's.
            ::_exit(failure.empty() ? 0 : 1);
        }
        ::close(fds[1]);
        pid_ = pid;
        pipe_ = fds[0];
        return true;
#else
        (void)work;
        return false;
#endif
    }

    // Waits for the child; throws PlotError when its work failed.
    void finish() {
        if (pid_ <= 0) return;
        const std::string failure = wait_for_end();
        if (!failure.empty()) throw PlotError(failure);
    }

private:
    // The child's failure, empty when it succeeded.
    std::string wait_for_end() {
        std::string message;
#if defined(__linux__)
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(pipe_, buffer, sizeof buffer);
            if (n > 0) {
                message.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        ::close(pipe_);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = 0;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
        if (message.empty())
            message = WIFSIGNALED(status)
                          ? "the process drawing the pictures was stopped by signal " + std::to_string(WTERMSIG(status))
                          : "the process drawing the pictures failed";
#endif
        return message;
    }

    pid_t pid_ = 0;
    int pipe_ = -1;
};

// Every picture this run did not draw: left by an earlier run with other
// times or segments.
std::vector<fs::path> remove_stale(const fs::path& folder, const std::set<fs::path>& written) {
    std::vector<fs::path> removed;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const fs::path& p = entry.path();
        const std::string ext = utf8_of(p.extension());
        if ((ext != ".svg" && ext != ".png") || written.count(p.filename())) continue;
        if (!entry.is_regular_file(ec)) continue;
        if (fs::remove(p, ec)) removed.push_back(p);
    }
    return removed;
}

}  // namespace

bool plots_available() { return true; }

PlotFiles write_plots(const std::vector<Plot>& plots, const fs::path& pdf, const fs::path& folder) {
    PlotFiles files;
    files.pdf = pdf;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!fs::is_directory(folder, ec))
        throw PlotError("Could not make the folder " + utf8_of(folder) + " for the plot pictures" +
                        (ec ? ": " + ec.message() : std::string(": a file of that name is in the way")) + ".");
    install_handlers();

    // With processors to spare, a helper process draws the pictures of the
    // later plots while this one draws the PDF and the pictures of the
    // earlier ones (the drawing library serves one thread only). The
    // helper starts before any file is open or any thread of ours runs,
    // and only in a process that runs no other thread: a child copies one
    // thread, and a lock that another one held (the windows' text layout
    // uses the same font library) would stay locked in the child for good.
    const unsigned threads = work_threads();
    std::size_t split = plots.size();
    HelperProcess helper;
    if (threads >= 2 && plots.size() >= 4 && only_thread()) {
        // This process also draws every PDF page: it takes fewer pictures.
        const std::size_t later = plots.size() * 7 / 12;
        if (helper.start([&] {
                install_handlers();
                PictureWriter pictures(threads / 2);
                for (std::size_t i = plots.size() - later; i < plots.size(); ++i)
                    draw_pictures(plots[i], folder, pictures);
                pictures.finish();
            }))
            split = plots.size() - later;
    }

    try {
        AtomicFile pdf_file(pdf);
        PictureWriter pictures(split == plots.size() ? threads : std::max(1u, threads / 2));
        create_for_library(pdf_file);
        Stream document("pdfcairo", pdf_file.temp_path(), kVectorWidth, kVectorHeight, 72);
        for (std::size_t i = 0; i < plots.size(); ++i) {
            document.select();
            current_target() = utf8_of(pdf);
            draw(plots[i]);
            if (i < split) draw_pictures(plots[i], folder, pictures);
        }
        pictures.finish();
        helper.finish();
        document.end();
        check_written(pdf_file, "pdf");
        pdf_file.commit();
    } catch (const AtomicFileError& e) {
        throw PlotError(e.what());
    }

    std::set<fs::path> written;
    for (const Plot& plot : plots)
        for (const char* extension : {".svg", ".png"}) {
            written.insert(path_from_utf8(plot.name + extension));
            files.pictures.push_back(folder / path_from_utf8(plot.name + extension));
        }
    files.removed = remove_stale(folder, written);
    return files;
}

}  // namespace kv
