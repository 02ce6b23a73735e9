SELECT CONCAT('KC', s.lot_id) AS sourceRecordId,
       s.goods_id AS sourceCatalogItemId,
       g.goods_code AS sourceGoodsCode,
       s.qty AS stockQty,
       b.supplier_code AS supplierCode,
       su.supplier_name AS supplierName,
       s.batch_no AS batchNo,
       s.warehouse_code AS warehouseCode,
       w.warehouse_name AS warehouseName,
       b.production_date AS productionDate,
       b.valid_until AS validUntil,
       s.inbound_date AS inboundDate,
       s.updated_at AS sourceUpdatedAt
FROM stock_lot s
JOIN goods g ON g.goods_id = s.goods_id
JOIN goods_batch b ON b.goods_id = s.goods_id AND b.batch_no = s.batch_no
JOIN supplier su ON su.supplier_code = b.supplier_code
JOIN warehouse w ON w.warehouse_code = s.warehouse_code
