/*
 * Builds the readable text of a transport failure from its code, message and failing step.
 */
#include "upgrade/UpdateExceptions.h"

HTTPSException::HTTPSException(int number, const std::string& msg, int step)
    : message(msg), errorNumber(number), line(step) {
    text = "Error in HTTPS connection.\n";
    text += "Library error number: " + std::to_string(errorNumber) + "\n";
    text += "Message: " + message + "\n";
    text += "Line: " + std::to_string(line) + "\n";
}
