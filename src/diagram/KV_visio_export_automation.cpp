// The diagram export and opening on Windows, through the drawing
// application's automation interface (late-bound IDispatch calls by name).
#ifdef _WIN32

#include <windows.h>
#include <oleauto.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "KV_paths.h"
#include "KV_visio_export_detail.h"

namespace kv::detail {

namespace fs = std::filesystem;

namespace {

// A failed automation call: its cause, in words for the status box.
class AutomationFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Text that the automation interface gives (BSTRs may be null).
std::string narrow(const wchar_t* w) { return w ? utf8_from_wide(w) : std::string(); }

// Writes the 32-bit code as "0x" plus eight upper-case hex digits; the 16-byte buffer holds those
// 10 characters and the terminator.
std::string hresult_text(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(hr));
    return buf;
}

// Only failing codes throw; success codes such as S_FALSE pass.
void check(HRESULT hr, const std::string& what) {
    if (FAILED(hr)) throw AutomationFailure(what + " failed (HRESULT " + hresult_text(hr) + ")");
}

// COM on this thread for the time of one step.
class ComScope {
public:
    // Both S_OK and S_FALSE count as success and each needs one balancing CoUninitialize, which
    // the destructor gives.
    ComScope() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~ComScope() {
        if (SUCCEEDED(hr_)) CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    HRESULT hr_;  // RPC_E_CHANGED_MODE: set up before by someone else, who ends it
};

// A dispatch pointer that releases itself.
class Dispatch {
public:
    Dispatch() = default;
    // Adopts an existing reference without AddRef; the destructor gives back exactly that one
    // reference.
    explicit Dispatch(IDispatch* p) : p_(p) {}
    ~Dispatch() {
        if (p_) p_->Release();
    }
    Dispatch(Dispatch&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    // Releases the pointer it holds before taking the other one; a self-move is ignored so the
    // pointer is not released and kept.
    Dispatch& operator=(Dispatch&& o) noexcept {
        if (this != &o) {
            if (p_) p_->Release();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    Dispatch(const Dispatch&) = delete;
    Dispatch& operator=(const Dispatch&) = delete;
    IDispatch* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    IDispatch* p_ = nullptr;
};

// A VARIANT that clears itself.
class Variant {
public:
    // VariantInit sets VT_EMPTY, so the destructor's VariantClear has a defined value even when no
    // call filled it.
    Variant() { VariantInit(&v_); }
    ~Variant() { VariantClear(&v_); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    VARIANT* get() { return &v_; }

    // The of() builders return raw VARIANTs whose ownership passes to call, which clears them
    // after Invoke.
    static VARIANT of(bool b) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BOOL;
        v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
        return v;
    }
    static VARIANT of(int i) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_I4;
        v.lVal = i;
        return v;
    }
    static VARIANT of(const fs::path& p) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        // The BSTR allocated here is freed by VariantClear in call.
        v.bstrVal = SysAllocString(p.wstring().c_str());
        return v;
    }

    // The object it holds, taken over.
    Dispatch take_object(const std::string& what) {
        // Resetting vt to VT_EMPTY hands the reference to the Dispatch, so the destructor's
        // VariantClear does not release it a second time.
        if (v_.vt != VT_DISPATCH || !v_.pdispVal) throw AutomationFailure(what + " gave no object");
        Dispatch d(v_.pdispVal);
        v_.vt = VT_EMPTY;
        v_.pdispVal = nullptr;
        return d;
    }
    int to_int(const std::string& what) {
        VARIANT out;
        VariantInit(&out);
        // A VT_I4 result owns nothing, so out needs no VariantClear.
        check(VariantChangeType(&out, &v_, 0, VT_I4), what);
        return out.lVal;
    }
    std::string to_text(const std::string& what) {
        VARIANT out;
        VariantInit(&out);
        // The BSTR made by the conversion is narrowed to UTF-8 and then freed.
        check(VariantChangeType(&out, &v_, 0, VT_BSTR), what);
        std::string s = narrow(out.bstrVal);
        VariantClear(&out);
        return s;
    }

private:
    VARIANT v_;
};

// Calls the member `name` of `object`: a method, or a property to get or
// to put. The arguments are given in their order and cleared afterwards.
void call(IDispatch* object, const char* name, WORD flags, std::vector<VARIANT> args, Variant* result) {
    // The DISPID is looked up by name on every call; nothing is cached.
    std::wstring wname = wide_from_utf8(name);
    LPOLESTR names[] = {wname.data()};
    DISPID id = 0;
    HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    // The arguments are owned here, so they are cleared before the throw.
    if (FAILED(hr)) {
        for (VARIANT& a : args) VariantClear(&a);
        check(hr, std::string("looking up ") + name);
    }
    std::reverse(args.begin(), args.end());  // IDispatch takes the last argument first
    // For {1, out, 1, 0} the array after the reverse is {0, 1, out, 1}, the order Invoke expects.
    DISPPARAMS params{args.data(), nullptr, static_cast<UINT>(args.size()), 0};
    // A property put needs DISPID_PROPERTYPUT as its one named argument; `put` stays alive until
    // Invoke returns.
    DISPID put = DISPID_PROPERTYPUT;
    if (flags & DISPATCH_PROPERTYPUT) {
        params.rgdispidNamedArgs = &put;
        params.cNamedArgs = 1;
    }
    EXCEPINFO error{};
    hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result ? result->get() : nullptr, &error,
                        nullptr);
    // Cleared whether Invoke succeeded or not.
    for (VARIANT& a : args) VariantClear(&a);
    // Only DISP_E_EXCEPTION fills EXCEPINFO; its three strings are freed, and the description, if
    // any, becomes part of the message, for example "Open failed: <text>".
    if (hr == DISP_E_EXCEPTION) {
        std::string said = narrow(error.bstrDescription);
        SysFreeString(error.bstrSource);
        SysFreeString(error.bstrDescription);
        SysFreeString(error.bstrHelpFile);
        throw AutomationFailure(std::string(name) + " failed" + (said.empty() ? "" : ": " + said));
    }
    check(hr, name);
}

// Asks for both property get and method, so the same helper serves "Documents" (a property) and
// "Open" (a method).
Dispatch get_object(IDispatch* object, const char* name, std::vector<VARIANT> args = {}) {
    Variant v;
    call(object, name, DISPATCH_PROPERTYGET | DISPATCH_METHOD, std::move(args), &v);
    return v.take_object(name);
}

// The value is moved into call, which clears it.
void put(IDispatch* object, const char* name, VARIANT value) {
    call(object, name, DISPATCH_PROPERTYPUT, {value}, nullptr);
}

// An instance of the application, ended with Quit when it is not ended yet.
class Application {
public:
    // Maps the ProgID to a class and starts it as a separate local-server process; either step
    // failing throws before app_ is set, so nothing is quit.
    explicit Application(const wchar_t* prog_id) {
        CLSID clsid;
        check(CLSIDFromProgID(prog_id, &clsid), "finding the automation class " + narrow(prog_id) +
                                                    " (the drawing application is not installed or not registered)");
        IDispatch* p = nullptr;
        check(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, reinterpret_cast<void**>(&p)),
              "starting " + narrow(prog_id));
        app_ = Dispatch(p);
    }
    // Does nothing once quit or keep has emptied app_; otherwise it quits and swallows any error
    // so that the first failure stays the reported one.
    ~Application() {
        if (!app_) return;
        try {
            quit();
        } catch (const std::exception&) {
            // Ending after a failure: the failure is what gets reported.
        }
    }
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;
    IDispatch* get() const { return app_.get(); }
    // Ends the instance. After a failure it is not tried again.
    void quit() {
        // Moving out first empties app_ even if Quit throws, so the destructor does not try again;
        // the local Dispatch still releases the reference.
        Dispatch app = std::move(app_);
        call(app.get(), "Quit", DISPATCH_METHOD, {}, nullptr);
    }
    // Leaves the instance running for the user.
    void keep() { app_ = Dispatch(); }

private:
    Dispatch app_;
};

// A name in the target's folder that ends like the target, so that the
// application picks the same format, and that a rename puts in its place.
fs::path temporary_beside(const fs::path& target) {
    // The process id and a per-process counter keep names from clashing, and the target's file
    // name at the end keeps its extension, e.g. ".kvexport-42-0-run-99.pdf".
    static std::atomic<unsigned> counter{0};
    return target.parent_path() / path_from_utf8(".kvexport-" + std::to_string(GetCurrentProcessId()) + "-" +
                                                 std::to_string(counter++) + "-" + utf8_filename(target));
}

// Lets `write` make the file under a temporary name and renames it over
// `target` when it is complete; an earlier target stays until then.
template <class Write>
void write_whole(const fs::path& target, Write&& write) {
    const fs::path temp = temporary_beside(target);
    try {
        write(temp);
        std::error_code ec;
        // A call can report success without making a file; that case counts as a failure here.
        if (!fs::is_regular_file(temp, ec)) throw AutomationFailure("no file was written for " + utf8_of(target));
        // A failed rename throws filesystem_error, which the handler below also catches.
        fs::rename(temp, target);
    } catch (...) {
        std::error_code ec;
        // Removal takes an error_code so cleanup cannot throw over the first error, which is
        // rethrown.
        fs::remove(temp, ec);
        throw;
    }
}

bool has_word(const std::vector<std::string>& words, std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

class AutomationExporter : public DiagramExporter {
public:
    // One invisible instance opens the diagram once and makes the PDF, then the pictures, then is
    // quit; the first failure stops the rest, and copies already installed stay.
    void convert(const fs::path& diagram, const std::vector<std::string>& options, StatusSink* gui) override {
        const std::string name = utf8_filename(diagram);
        run_msg(gui, "Preparing to convert Visio files " + name);
        try {
            ComScope com;
            Application app(L"Visio.InvisibleApp");
            // Screen updates and events are turned off and recalculation deferred before the
            // document is opened.
            put(app.get(), "ScreenUpdating", Variant::of(false));
            put(app.get(), "EventsEnabled", Variant::of(false));
            put(app.get(), "DeferRecalc", Variant::of(true));
            Dispatch documents = get_object(app.get(), "Documents");
            Dispatch document = get_object(documents.get(), "Open", {Variant::of(fs::absolute(diagram))});
            if (has_word(options, "visio_2_pdf")) {
                run_msg(gui, "Creating PDF of " + name);
                write_whole(fs::path(diagram).replace_extension(".pdf"), [&](const fs::path& out) {
                    // The temporary name ends in ".pdf", and the result is renamed over the target
                    // only after the call returns.
                    call(document.get(), "ExportAsFixedFormat", DISPATCH_METHOD,
                         {Variant::of(1), Variant::of(out), Variant::of(1), Variant::of(0)}, nullptr);
                });
                run_msg(gui, "Created PDF of " + name);
            }
            const bool png = has_word(options, "visio_2_png");
            const bool svg = has_word(options, "visio_2_svg");
            if (png || svg) {
                Dispatch pages = get_object(document.get(), "Pages");
                Variant count;
                call(pages.get(), "Count", DISPATCH_PROPERTYGET, {}, &count);
                std::vector<DiagramPage> list;
                std::vector<Dispatch> items;
                const int n = count.to_int("Pages.Count");
                for (int i = 1; i <= n; ++i) {
                    Dispatch page = get_object(pages.get(), "Item", {Variant::of(i)});
                    Variant page_name, background;
                    call(page.get(), "Name", DISPATCH_PROPERTYGET, {}, &page_name);
                    call(page.get(), "Background", DISPATCH_PROPERTYGET, {}, &background);
                    // A true Background flag converts to -1 as a VT_I4, so only that value marks a
                    // background page.
                    list.push_back({page_name.to_text("Page.Name"), background.to_int("Page.Background") == -1});
                    items.push_back(std::move(page));
                }
                // p.page counts all pages from 1, so items[p.page - 1] is the matching page
                // object; background pages get no pictures.
                for (const PagePictures& p : picture_names(diagram, list)) {
                    IDispatch* page = items[p.page - 1].get();
                    auto export_to = [&](const fs::path& out) {
                        // Export picks the format from the name's extension, which
                        // temporary_beside keeps as ".png" or ".svg".
                        call(page, "Export", DISPATCH_METHOD, {Variant::of(out)}, nullptr);
                    };
                    if (png) write_whole(p.png, export_to);
                    if (svg) write_whole(p.svg, export_to);
                }
                run_msg(gui, "Created png or svg or both of " + name);
            }
            // Quit is called here so its failure is reported; afterwards the destructor has
            // nothing to end.
            app.quit();
        } catch (const std::exception& e) {
            run_msg(gui, "Error creating PDF or PNG for " + utf8_of(diagram), Severity::Error);
            run_note(gui, "Converting " + name + ": " + e.what() + ".", Severity::Error);
        }
    }

    void open(const fs::path& diagram, StatusSink* gui) override {
        const std::string name = utf8_filename(diagram);
        run_msg(gui, "Opening " + name + " in Visio.");
        try {
            ComScope com;
            // A visible instance; if opening fails before keep, the destructor quits it.
            Application app(L"Visio.Application");
            Dispatch documents = get_object(app.get(), "Documents");
            // The opened document's reference is dropped at once; only the running application is
            // left to the user.
            get_object(documents.get(), "Open", {Variant::of(fs::absolute(diagram))});
            app.keep();
        } catch (const std::exception& e) {
            run_msg(gui, "Error Openning " + utf8_of(diagram), Severity::Error);
            run_note(gui, "Opening " + name + ": " + e.what() + ".", Severity::Error);
        }
    }
};

}  // namespace

// The only way the rest of the program gets this exporter, since the class is local to this file.
std::unique_ptr<DiagramExporter> make_automation_exporter() { return std::make_unique<AutomationExporter>(); }

}  // namespace kv::detail

#endif
