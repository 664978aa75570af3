// One input through a facade, and the promises around it: the host comes
// back, a false leaves nothing under the destination's name, a true leaves
// a file or a tree of regular files and folders there, and nothing appears
// anywhere else but a dead worker's temporary files, which the next request
// removes.
#include <exextra.h>

#include "bench_support.h"
#include "fuzz_files.h"
#include "fuzz_run.h"
#include "handle.h"
#include "output_check.h"

namespace {

bool worker_ended(HANDLE worker, DWORD& exit_code)
{
    return worker != nullptr && WaitForSingleObject(worker, 0) == WAIT_OBJECT_0
        && GetExitCodeProcess(worker, &exit_code);
}

// The reference worker's temporary names: "~", fields of hexadecimal digits
// joined by "-" (its process id, its start time and more), ".tmp".
bool is_temporary_name(std::wstring const& name)
{
    size_t const suffix = name.size() - 4;
    if (name.size() < 6 || name[0] != L'~' || lstrcmpiW(name.c_str() + suffix, L".tmp") != 0) {
        return false;
    }
    for (size_t index = 1; index < suffix; ++index) {
        wchar_t const character = name[index];
        bool const hex = (character >= L'0' && character <= L'9') || (character >= L'A' && character <= L'F')
            || (character >= L'a' && character <= L'f');
        if (!hex && character != L'-') {
            return false;
        }
    }
    return true;
}

bool same_name(std::wstring const& first, std::wstring const& second)
{
    return lstrcmpiW(first.c_str(), second.c_str()) == 0;
}

// A new worker found: the dead ones before it may give up their ids now,
// since the library has let go of them before it started this one.
void install_worker(FuzzRun& run, FacadeSlot& slot, HANDLE worker)
{
    {
        std::lock_guard<std::mutex> guard(run.workers_lock);
        if (slot.worker != nullptr) {
            slot.retired.push_back(slot.worker);
        }
        slot.worker = worker;
    }
    if (worker == nullptr) {
        run.count_unseen_launch();
        return;
    }
    for (HANDLE& retired : slot.retired) {
        run.spotter.release(retired);
    }
    slot.retired.clear();
}

// Moves a folder that could not be emptied out of the way, so that the
// next case starts clean; a link in it is never deleted through.
void quarantine(FuzzRun& run, std::wstring const& folder, FuzzCase const& input)
{
    static LONG moved = 0;
    std::wstring const name = L"quarantine-" + std::to_wstring(InterlockedIncrement(&moved));
    {
        std::lock_guard<std::mutex> guard(run.workers_lock);
        run.expect_in_run_folder(name);
    }
    if (!MoveFileExW(folder.c_str(), (run.run_folder + L"\\" + name).c_str(), 0) || !CreateDirectoryW(folder.c_str(), nullptr)) {
        run.report_broken(input, "the folder " + utf8_of(folder) + " cannot be emptied or moved aside");
    }
}

void remove_or_quarantine(FuzzRun& run, std::wstring const& path, std::wstring const& folder, FuzzCase const& input)
{
    unsigned links = 0;
    if (!remove_tree(path, links)) {
        run.report_broken(input, links != 0 ? "a link that cannot be removed safely: " + utf8_of(path)
                                            : "something that cannot be removed: " + utf8_of(path));
        quarantine(run, folder, input);
    }
}

// The facade's own folder holds `in` and `out`; `in` holds the input alone.
void check_facade_folders(FuzzRun& run, FacadeSlot& slot, std::wstring const& source, FuzzCase const& input)
{
    std::vector<FolderEntry> entries;
    if (list_folder(slot.folder, entries)) {
        for (FolderEntry const& entry : entries) {
            if (!same_name(entry.name, L"in") && !same_name(entry.name, L"out")) {
                run.report_broken(input, "created outside the destination: " + utf8_of(slot.folder + L"\\" + entry.name));
                remove_or_quarantine(run, slot.folder + L"\\" + entry.name, slot.output_folder, input);
            }
        }
    }
    std::wstring const source_name = source.substr(source.find_last_of(L'\\') + 1);
    if (list_folder(slot.input_folder, entries)) {
        for (FolderEntry const& entry : entries) {
            if (!same_name(entry.name, source_name)) {
                run.report_broken(input, "created beside the source: " + utf8_of(entry.name));
            }
            remove_or_quarantine(run, slot.input_folder + L"\\" + entry.name, slot.input_folder, input);
        }
    }
}

// What the output folder holds after the answer.
void check_output_folder(FuzzRun& run, FacadeSlot& slot, FuzzCase const& input, std::wstring const& destination_name,
                         bool answer, bool died)
{
    std::vector<FolderEntry> entries;
    if (!list_folder(slot.output_folder, entries)) {
        run.report_broken(input, "the output folder cannot be listed");
        return;
    }
    bool found = false;
    for (FolderEntry const& entry : entries) {
        std::wstring const path = slot.output_folder + L"\\" + entry.name;
        if (same_name(entry.name, destination_name)) {
            found = true;
            if (!answer) {
                run.report_broken(input, "false, but something is left under the destination's name");
            } else {
                std::string const problem = check_output(path, entry.attributes, input.folder);
                if (!problem.empty()) {
                    run.report_broken(input, "true, but " + problem);
                }
            }
            remove_or_quarantine(run, path, slot.output_folder, input);
            continue;
        }
        // A worker that died in this case may leave its temporary file or
        // folder; the next request's worker removes it.
        if (died && is_temporary_name(entry.name)) {
            continue;
        }
        run.report_broken(input, slot.leftovers_allowed && is_temporary_name(entry.name)
                                     ? "a dead worker's temporary file, not removed by the next request: "
                                         + utf8_of(entry.name)
                                     : "created beside the destination: " + utf8_of(entry.name));
        remove_or_quarantine(run, path, slot.output_folder, input);
    }
    if (answer && !found) {
        run.report_broken(input, "true, but nothing at the destination");
    }
}

} // namespace

bool run_case(FuzzRun& run, ExExtra& facade, FacadeSlot& slot, FuzzCase const& input)
{
    std::wstring const source = slot.input_folder + L"\\input" + widen(input.suffix);
    std::wstring const destination_name = input.folder ? L"unpacked" : L"decoded";
    std::wstring const destination = slot.output_folder + L"\\" + destination_name + (input.folder ? L"\\" : L"");
    if (!write_whole_file(source, input.bytes)) {
        run.report_broken(input, "the input cannot be written to " + utf8_of(source));
        return false;
    }

    // A death seen only now was the last case's.
    DWORD exit_code = 0;
    if (worker_ended(slot.worker, exit_code) && !slot.leftovers_allowed) {
        run.report_death(slot.previous, exit_code);
        slot.leftovers_allowed = true;
    }
    bool const launching = slot.worker == nullptr || worker_ended(slot.worker, exit_code);
    if (launching) {
        run.spotter.begin_launch(slot.launch);
    }
    {
        std::lock_guard<std::mutex> guard(run.workers_lock);
        slot.started = now_milliseconds();
        slot.in_flight = &input;
        slot.killed_for_hang = false;
    }
    bool const answer = facade.extract_file(in_code_page(source).c_str(), in_code_page(destination).c_str());
    bool killed_for_hang = false;
    {
        std::lock_guard<std::mutex> guard(run.workers_lock);
        slot.started = 0;
        slot.in_flight = nullptr;
        killed_for_hang = slot.killed_for_hang;
    }
    if (launching) {
        install_worker(run, slot, run.spotter.end_launch(slot.launch));
    }
    run.count_answer(input, answer);

    bool const died = worker_ended(slot.worker, exit_code);
    if (died) {
        run.report_death(input, killed_for_hang ? HANG_KILL_EXIT_CODE : exit_code);
    }
    check_output_folder(run, slot, input, destination_name, answer, died || killed_for_hang);
    check_facade_folders(run, slot, source, input);
    run.check_shared_folders(input);
    slot.leftovers_allowed = died || killed_for_hang;
    slot.previous = input;
    return answer;
}
