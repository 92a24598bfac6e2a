/*
 * Implements each LibdcDeleter overload by calling the matching release function of the bound
 * table, so a LibdcPtr of any handle type is freed through the table that made it. Parser, device
 * and stream releases check and log their status; the other handles are freed unchecked.
 */
#include "libdc/LibdcDeleter.h"

#include "core/Logger.h"
#include "libdc/LibdcLibrary.h"

void LibdcDeleter::operator()(dc_iterator_t* iterator) const { libdc->dc_iterator_free(iterator); }

void LibdcDeleter::operator()(dc_descriptor_t* descriptor) const { libdc->dc_descriptor_free(descriptor); }

void LibdcDeleter::operator()(dc_context_t* context) const { libdc->dc_context_free(context); }

void LibdcDeleter::operator()(dc_buffer_t* buffer) const { libdc->dc_buffer_free(buffer); }

// A parser failure is logged at info level with the numeric status; device and stream failures
// below are logged as warnings with the library's message.
void LibdcDeleter::operator()(dc_parser_t* parser) const {
    LOG_INFO("Destroying the parser.");
    const dc_status_t rc = libdc->dc_parser_destroy(parser);
    if (rc != DC_STATUS_SUCCESS) LOG_INFO("WARNING - Error destroying the parser - Error %d", rc);
}

void LibdcDeleter::operator()(dc_device_t* device) const {
    const dc_status_t rc = libdc->dc_device_close(device);
    if (rc != DC_STATUS_SUCCESS) LOG_WARNING("Error closing the device. %s", errmsg(rc));
}

void LibdcDeleter::operator()(dc_iostream_t* stream) const {
    const dc_status_t rc = libdc->dc_iostream_close(stream);
    if (rc != DC_STATUS_SUCCESS) LOG_WARNING("Error closing the port. %s", errmsg(rc));
}
