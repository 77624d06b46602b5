// Which filesystem support classes have a format sheet, and how to open it:
// a table from a support class's name to the function that runs the sheet
// for a partition. The support classes themselves know nothing of windows;
// the window asks here whether a partition can be formatted and opens the
// sheet through it. A class without an entry of its own takes the entry of
// the nearest class it derives from.
//
// A sheet registers once at start-up, for instance
//   QVFormatUIRegistry::shared().add("FATPartitionSupportClass",
//       [](QVMainController& c, const PartitionObjRef& p) { ...open the sheet on c.mainWindow()... });
// and, when the user confirms, ends in QVMainController::formatPartition(
// partition, parameters), which checks the size and queues the format.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

class PartitionObj;
class PartitionSupportClass;
class QVMainController;

class QVFormatUIRegistry {
public:
    using RunFormatUI = std::function<void(QVMainController& controller, const std::shared_ptr<PartitionObj>& partition)>;

    // The program's one table.
    static QVFormatUIRegistry& shared();

    // Sets (or with an empty function removes) the sheet of a class.
    void add(const std::string& supportClassName, RunFormatUI run);
    void remove(const std::string& supportClassName) { entries_.erase(supportClassName); }
    void clear() { entries_.clear(); }

    // The sheet of the class or of the nearest class it derives from; null
    // when there is none.
    const RunFormatUI* formatUIFor(const PartitionSupportClass* supportClass) const;
    bool hasFormatUI(const PartitionSupportClass* supportClass) const { return formatUIFor(supportClass) != nullptr; }
    // Opens the sheet; false when the class has none.
    bool runFormatUI(const PartitionSupportClass* supportClass, QVMainController& controller,
                     const std::shared_ptr<PartitionObj>& partition) const;

private:
    std::map<std::string, RunFormatUI> entries_;
};
