// A containerd stand-in for the client's tests: a gRPC server on a Unix socket of
// its own whose content read sends one piece and then nothing until the call is
// cancelled (or, given a listed content, sends its pieces and ends), and whose info
// and image lookup never answer. The image list is not
// offered (UNIMPLEMENTED). It records what each read carried.
#pragma once

#include "registry/proto/content.grpc.pb.h"
#include "registry/proto/images.grpc.pb.h"
#include "support/process/process.hpp"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gpuz::test {

namespace stand_in_content = containerd::services::content::v1;
namespace stand_in_images = containerd::services::images::v1;

class StalledContent final : public stand_in_content::Content::Service {
 public:
  grpc::Status Info(grpc::ServerContext* ctx, const stand_in_content::InfoRequest*, stand_in_content::InfoResponse*) override {
    while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return grpc::Status::CANCELLED;
  }
  grpc::Status Read(grpc::ServerContext* ctx, const stand_in_content::ReadContentRequest* request,
                    grpc::ServerWriter<stand_in_content::ReadContentResponse>* writer) override {
    {
      std::lock_guard lk(m);
      auto ns = ctx->client_metadata().find("containerd-namespace");
      namespaces.emplace_back(ns == ctx->client_metadata().end() ? "" : std::string(ns->second.data(), ns->second.size()));
      reads.push_back(request->SerializeAsString());
    }
    stand_in_content::ReadContentResponse piece;
    piece.set_data("first piece");
    writer->Write(piece);
    while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ++cancelled_reads;
    return grpc::Status::CANCELLED;
  }
  std::mutex m;
  std::vector<std::string> namespaces;
  std::vector<std::string> reads;
  std::atomic<int> cancelled_reads{0};
};

// A content read that sends the given pieces at once and ends.
class ListedContent final : public stand_in_content::Content::Service {
 public:
  explicit ListedContent(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  grpc::Status Read(grpc::ServerContext*, const stand_in_content::ReadContentRequest*,
                    grpc::ServerWriter<stand_in_content::ReadContentResponse>* writer) override {
    for (const auto& data : pieces_) {
      stand_in_content::ReadContentResponse piece;
      piece.set_data(data);
      if (!writer->Write(piece)) return grpc::Status::CANCELLED;
    }
    return grpc::Status::OK;
  }

 private:
  std::vector<std::string> pieces_;
};

class StalledImages final : public stand_in_images::Images::Service {
 public:
  grpc::Status Get(grpc::ServerContext* ctx, const stand_in_images::GetImageRequest*, stand_in_images::GetImageResponse*) override {
    while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return grpc::Status::CANCELLED;
  }
};

class StalledContainerd {
 public:
  StalledContainerd() : dir_(make_temp_dir()), path_(dir_ + "/containerd.sock") {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + path_, grpc::InsecureServerCredentials());
    builder.RegisterService(&content);
    builder.RegisterService(&images);
    server_ = builder.BuildAndStart();
  }
  // Serving `listed` as its content service instead.
  explicit StalledContainerd(ListedContent& listed) : dir_(make_temp_dir()), path_(dir_ + "/containerd.sock") {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + path_, grpc::InsecureServerCredentials());
    builder.RegisterService(&listed);
    builder.RegisterService(&images);
    server_ = builder.BuildAndStart();
  }
  ~StalledContainerd() {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }
  StalledContent content;
  StalledImages images;

 private:
  std::string dir_;
  std::string path_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace gpuz::test
