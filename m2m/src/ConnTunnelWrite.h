#pragma once

class BaseReliableClient;

// Writes length bytes on a stream the cheapest way that keeps their order: when the stream is a
// CTCPClient with nothing queued, as much as the socket takes at once goes out directly (no
// copy, no allocation), and only the rest is queued through SendUVImpl, which copies it and
// runs the write-queue marks. Other streams always go through SendUVImpl. Loop thread only.
// Bytes written directly are not added to the stream's sentBytes.
// Returns whether the stream is a CTCPClient whose queue has reached its high mark: its
// highWaterMarkCallback only runs on a later loop turn, so a writer that keeps a tight bound acts
// on this at once.
bool sendOnStream(BaseReliableClient* stream, const char* data, int length);
